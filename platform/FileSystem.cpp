/*
 * Looks a path up through symbolic links, so a dangling one counts as absent.
 */
#include "platform/FileSystem.h"

#include <filesystem>
#include <system_error>

bool EntryExists(const char* pszPath) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::path(pszPath), error);
}
