#pragma once

#include <filesystem>
#include <string>

// A fuzz target's own folder under the system's temporary folder, made once
// per process and emptied for each input; everything a target writes stays
// inside it. Removed when the process ends normally.
class CScratchFolder {
 public:
  explicit CScratchFolder(const std::string& strTarget);
  ~CScratchFolder();
  CScratchFolder(const CScratchFolder&) = delete;
  CScratchFolder& operator=(const CScratchFolder&) = delete;

  const std::filesystem::path& Path() const { return m_path; }
  // Removes everything inside it.
  void Empty() const;

 private:
  std::filesystem::path m_path;
};
