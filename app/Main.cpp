#include <cstdio>

#include "app/CommandLine.h"
#include "app/DownloadRun.h"
#include "app/ExitStatus.h"
#include "platform/PlatformStartup.h"

int main(int argc, char* argv[]) {
  if (!PlatformStartup()) {
    std::fprintf(stderr, "Fatal Error: MFC initialization failed\n");
    return EXIT_FATAL;
  }
  if (argc < 3) {
    PrintUsage();
    WaitForEnter();
    return EXIT_OK;
  }
  ClearArguments();
  if (ParseArguments(argc, argv) != 0) return EXIT_REJECTED;
  return RunDownload();
}
