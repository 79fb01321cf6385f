#pragma once

#include <string>

// The symbolic link by which the host finds the simulated terminal's line.
class CSimLinkPath {
 public:
  explicit CSimLinkPath(std::string strPath) : m_strPath(std::move(strPath)) {}
  ~CSimLinkPath() { Remove(); }
  CSimLinkPath(const CSimLinkPath&) = delete;
  CSimLinkPath& operator=(const CSimLinkPath&) = delete;

  // Points the link at strTarget in one step, replacing a symbolic link that
  // is there already; anything else at the path is left alone and refused.
  bool PointAt(const std::string& strTarget, std::string& strError);
  // Removes the link, if it still points where this object put it.
  void Remove();

 private:
  std::string m_strPath;
  std::string m_strTarget;
};
