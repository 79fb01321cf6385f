#include "app/PackageBuild.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/ExitStatus.h"
#include "app/Globals.h"
#include "package/Package.h"
#include "platform/ConsoleLines.h"

void BuildPackage() {
  const CPackageBuild build =
      BuildPackageFile(g_strFolder, g_strKernelPath, g_szFileName, sizeof(g_szFileName) - 1);
  // The builder takes no path longer than the limit, and the default path
  // came from this buffer: the path always fits.
  const std::string& strPath = build.m_strPackagePath;
  if (strPath.size() < sizeof(g_szFileName)) std::memcpy(g_szFileName, strPath.c_str(), strPath.size() + 1);
  switch (build.m_eResult) {
    case PACKAGE_BUILT:
      // Which images went in, so that a stale companion image shows.
      WriteErrorLine("brimload: package %s joins %s%s (%llu bytes), %s%s (%llu bytes) and %s (%llu bytes)",
                     g_szFileName, g_strFolder.c_str(), PACKAGE_IPL_IMAGE_NAME,
                     static_cast<unsigned long long>(build.m_anImageLengths[0]), g_strFolder.c_str(),
                     PACKAGE_BOOT_IMAGE_NAME, static_cast<unsigned long long>(build.m_anImageLengths[1]),
                     g_strKernelPath.c_str(), static_cast<unsigned long long>(build.m_anImageLengths[2]));
      return;
    case PACKAGE_IPL_FAILED:
      std::printf("IPL.bin is not exist\n");
      break;
    case PACKAGE_BOOT_FAILED:
      std::printf("BOOT.bin is not exist\n");
      break;
    case PACKAGE_KERNEL_FAILED:
      std::printf("Kernel.bin is not exist\n");
      break;
    case PACKAGE_CREATE_FAILED:
      std::printf("%s create Fail\n", g_szFileName);
      break;
  }
  std::exit(EXIT_FATAL);
}
