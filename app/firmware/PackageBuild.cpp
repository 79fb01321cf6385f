/*
 * Runs the package builder for a plan and turns its result either into an updated plan or into the
 * end of the process. Code after a call to BuildPackage can therefore rely on the package being
 * there without checking a result.
 */
#include "app/firmware/PackageBuild.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/cli/ExitStatus.h"
#include "app/cli/CommandLine.h"
#include "app/cli/RunPlan.h"
#include "package/Package.h"
#include "platform/ConsoleLines.h"

void BuildPackage(CRunPlan& plan) {
  const CPackageBuild build =
      BuildPackageFile(plan.m_strFolder, plan.m_strFirmware, plan.m_strSendPath, TEXT_BUFFER_SIZE - 1);
  // The builder takes no path longer than the limit.
  plan.m_strSendPath = build.m_strPackagePath;
  // Path and lengths are taken over before the result is looked at, so the message of a failed
  // creation names the path the builder reported. The pointers below must come after the path's
  // assignment, which can invalidate an earlier c_str().
  for (size_t i = 0; i < 3; ++i) plan.m_anImageLengths[i] = build.m_anImageLengths[i];
  const char* pszPackage = plan.m_strSendPath.c_str();
  const char* pszFolder = plan.m_strFolder.c_str();
  switch (build.m_eResult) {
    case PACKAGE_BUILT:
      // Which images went in, so that a stale companion image shows.
      WriteErrorLine("brimload: package %s joins %s%s (%llu bytes), %s%s (%llu bytes) and %s (%llu bytes)",
                     pszPackage, pszFolder, PACKAGE_IPL_IMAGE_NAME,
                     static_cast<unsigned long long>(build.m_anImageLengths[0]), pszFolder,
                     PACKAGE_BOOT_IMAGE_NAME, static_cast<unsigned long long>(build.m_anImageLengths[1]),
                     plan.m_strFirmware.c_str(), static_cast<unsigned long long>(build.m_anImageLengths[2]));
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
      std::printf("%s create Fail\n", pszPackage);
      break;
  }
  // Reached by each result except PACKAGE_BUILT. std::exit flushes stdout, so the message printed
  // above is not lost, but it does not run the destructors of local objects in the calling
  // functions.
  std::exit(EXIT_FATAL);
}
