// The fuzz targets' main where libFuzzer is not linked (g++, MinGW): each file
// of the corpus folders (or each file) given runs once through
// LLVMFuzzerTestOneInput. A broken property traps; a clean run says how many
// inputs it ran. Arguments that begin with "-" are left alone (the Windows
// test runner's --gtest_brief); with no path, the target's own corpus.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/FuzzCheck.h"

namespace {

namespace fs = std::filesystem;

bool RunFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // An empty input still has a place to point to.
  const uint8_t cEmpty = 0;
  LLVMFuzzerTestOneInput(bytes.empty() ? &cEmpty : reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::vector<fs::path> paths;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') paths.emplace_back(argv[i]);
#ifdef BRIMLOAD_FUZZ_CORPUS
  if (paths.empty()) paths.emplace_back(BRIMLOAD_FUZZ_CORPUS);
#endif
  if (paths.empty()) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER_OR_FILE...\n", argc > 0 ? argv[0] : "fuzz");
    return 2;
  }
  std::vector<fs::path> files;
  for (const fs::path& path : paths) {
    std::error_code error;
    if (fs::is_directory(path, error)) {
      for (const fs::directory_entry& entry : fs::directory_iterator(path, error))
        if (entry.is_regular_file(error)) files.push_back(entry.path());
      if (error) {
        std::fprintf(stderr, "cannot list %s: %s\n", path.string().c_str(), error.message().c_str());
        return 1;
      }
    } else {
      files.push_back(path);
    }
  }
  // In name order, so that a run is the same run everywhere.
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no inputs in the corpus\n");
    return 1;
  }
  for (const fs::path& file : files)
    if (!RunFile(file)) return 1;
  std::printf("%zu inputs run, every property held\n", files.size());
  return 0;
}
