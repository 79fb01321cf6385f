#include "platform/FileSystem.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

bool EntryExists(const char* pszPath) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::path(pszPath), error);
}

bool IsFolder(const char* pszPath) {
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::path(pszPath), error);
}

// unlink rather than remove(): a folder of that name is left alone.
bool RemoveFile(const char* pszPath) { return ::unlink(pszPath) == 0; }

bool IsSameFile(const char* pszFirst, const char* pszSecond) {
  std::error_code error;
  return std::filesystem::equivalent(pszFirst, pszSecond, error) && !error;
}
