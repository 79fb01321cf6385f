#include <cstdio>

#include "app/CommandLine.h"
#include "app/DownloadRun.h"
#include "app/ExitStatus.h"
#include "app/Globals.h"
#include "app/InterruptWatch.h"
#include "app/Options.h"
#include "platform/PlatformStartup.h"
#include "platform/StandardDescriptors.h"

int main(int argc, char* argv[]) {
  ReopenClosedStandardDescriptors();
  if (!PlatformStartup()) {
    std::fprintf(stderr, "Fatal Error: MFC initialization failed\n");
    return EXIT_FATAL;
  }
  // Before any other thread starts, so that every thread has the stop signals blocked.
  CInterruptWatch interruptWatch(g_link);
  int nExitStatus = EXIT_OK;
  if (argc == 2 && RunOption(argv[1], g_link, nExitStatus)) return nExitStatus;
  if (argc < 3) {
    PrintUsage();
    WaitForEnter();
    return EXIT_OK;
  }
  ClearArguments();
  if (ParseArguments(argc, argv) != 0) return EXIT_REJECTED;
  EndIfInterrupted();
  return RunDownload();
}
