#include "fuzz/ScratchFolder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>

#include "fuzz/FuzzCheck.h"

CScratchFolder::CScratchFolder(const std::string& strTarget) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) FuzzCheckFailed("a temporary folder", __FILE__, __LINE__, error.message());
  std::mt19937_64 rng(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int nTry = 0; nTry < 100; ++nTry) {
    char szName[64];
    std::snprintf(szName, sizeof szName, "brimload-%s-%016llx", strTarget.c_str(),
                  static_cast<unsigned long long>(rng()));
    if (std::filesystem::create_directory(base / szName, error)) {
      m_path = base / szName;
      return;
    }
  }
  FuzzCheckFailed("a scratch folder", __FILE__, __LINE__, base.string());
}

CScratchFolder::~CScratchFolder() {
  std::error_code error;
  std::filesystem::remove_all(m_path, error);
}

void CScratchFolder::Empty() const {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(m_path, error)) {
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}
