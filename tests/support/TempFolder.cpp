/*
 * Makes a randomly named folder under the test framework's temporary directory, writes and
 * inspects files in it, and removes the whole tree when the object goes. Names given to the
 * methods are relative to that folder and turned into paths by PathOf. Failures to create or write
 * are recorded as test failures rather than thrown, so the test goes on to its own checks.
 */
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

CTempFolder::CTempFolder() {
  // A new folder of a random name, as mkdtemp makes one, where mkdtemp is missing too.
  std::random_device device;
  std::mt19937 rng(device());
  for (int nTry = 0; nTry < 100; ++nTry) {
    char szName[32];
    std::snprintf(szName, sizeof szName, "brimload-%08x", static_cast<unsigned>(rng()));
    const std::string strPath = testing::TempDir() + szName;
    std::error_code error;
    // create_directory returns false for a folder that already exists, so a name in use is never
    // shared; the next random number is tried instead, up to 100 times.
    if (std::filesystem::create_directory(strPath, error)) {
      m_strPath = strPath;
      return;
    }
  }
  ADD_FAILURE() << "cannot make a temporary folder in " << testing::TempDir();
}

CTempFolder::~CTempFolder() {
  if (m_strPath.empty()) return;
  std::error_code error;
  // The error_code form does not throw for a file that cannot be removed, as a destructor must
  // not.
  std::filesystem::remove_all(m_strPath, error);
}

std::string CTempFolder::PathOf(const std::string& strName) const { return m_strPath + "/" + strName; }

std::string CTempFolder::WriteFile(const std::string& strName, const std::vector<uint8_t>& bytes) const {
  const std::string strPath = PathOf(strName);
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(strPath).parent_path(), error);
  std::ofstream file(strPath, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream's state covers a failed open as well as a failed write, which is why the error from
  // making the parent folders can be ignored above.
  if (!file) ADD_FAILURE() << "cannot write " << strPath;
  return strPath;
}

std::string CTempFolder::WriteFile(const std::string& strName, const std::string& strText) const {
  return WriteFile(strName, std::vector<uint8_t>(strText.begin(), strText.end()));
}

std::string CTempFolder::MakeFolder(const std::string& strName) const {
  const std::string strPath = PathOf(strName);
  std::error_code error;
  std::filesystem::create_directories(strPath, error);
  if (error) ADD_FAILURE() << "cannot make " << strPath << ": " << error.message();
  return strPath;
}

bool CTempFolder::Exists(const std::string& strName) const {
  std::error_code error;
  // symlink_status does not follow links, so a link whose target is gone still counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(PathOf(strName), error));
}

std::vector<uint8_t> ReadWholeFile(const std::string& strPath) {
  // Opening at the end makes tellg the file's size; the read then starts again from 0.
  std::ifstream file(strPath, std::ios::binary | std::ios::ate);
  if (!file) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(file.tellg()));
  file.seekg(0);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file) return {};
  return bytes;
}

std::vector<std::string> CTempFolder::PackageNames(const std::string& strFolder) const {
  std::vector<std::string> names;
  const std::string strPath = strFolder.empty() ? m_strPath : PathOf(strFolder);
  for (const auto& entry : std::filesystem::directory_iterator(strPath)) {
    const std::string strName = entry.path().filename().string();
    // Searching backwards from position 0 can match only at the start: temp5424.2 is listed,
    // old-temp5424 is not.
    if (strName.rfind("temp5424", 0) == 0) names.push_back(strName);
  }
  // A directory is iterated in no set order. The sort compares characters, so temp5424.10 comes
  // before temp5424.2.
  std::sort(names.begin(), names.end());
  return names;
}
