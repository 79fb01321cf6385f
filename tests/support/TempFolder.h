#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A folder of its own for one test, removed with everything in it at the end.
class CTempFolder {
 public:
  CTempFolder();
  ~CTempFolder();
  CTempFolder(const CTempFolder&) = delete;
  CTempFolder& operator=(const CTempFolder&) = delete;

  // The folder's absolute path, without a trailing separator.
  const std::string& Path() const { return m_strPath; }
  // The absolute path of a name inside the folder.
  std::string PathOf(const std::string& strName) const;
  // Writes a file (its folders made as needed) and returns its absolute path.
  std::string WriteFile(const std::string& strName, const std::vector<uint8_t>& bytes) const;
  std::string WriteFile(const std::string& strName, const std::string& strText) const;
  // Makes a folder (and its parents) and returns its absolute path.
  std::string MakeFolder(const std::string& strName) const;
  bool Exists(const std::string& strName) const;
  // The sorted names in the folder strFolder (a name inside this one; empty
  // for this one) that a package may have: temp5424 and its numbered kin.
  std::vector<std::string> PackageNames(const std::string& strFolder = "") const;

 private:
  std::string m_strPath;
};

// The whole content of a file; empty when it cannot be read.
std::vector<uint8_t> ReadWholeFile(const std::string& strPath);
