/*
 * Gathers the command-line globals into one value, so that a run's terminals share the same path,
 * typed name and time stamp.
 */
#include "app/RunFirmware.h"

#include "app/FileDigest.h"
#include "app/Globals.h"
#include "package/Package.h"
#include "platform/LocalClock.h"

CRunFirmware TakeRunFirmware(bool bDigests) {
  CRunFirmware firmware;
  firmware.m_strSendPath = g_szFileName;
  firmware.m_bPackage = g_bPackage == 1;
  // For a package, g_szFileName holds the built package's path, so the name that was typed comes
  // from the kernel path.
  firmware.m_strTyped = firmware.m_bPackage ? g_strKernelPath : std::string(g_szFileName);
  firmware.m_strTimeStamp = FormatLocalTimeStamp();
  if (bDigests && firmware.m_bPackage) {
    // In package order: IPL, BOOT, kernel.
    for (const std::string& strPath : {g_strFolder + PACKAGE_IPL_IMAGE_NAME, g_strFolder + PACKAGE_BOOT_IMAGE_NAME,
                                       g_strKernelPath}) {
      CUpgradeFile image;
      image.m_strName = strPath;
      DigestFile(strPath, image);
      firmware.m_images.push_back(std::move(image));
    }
  }
  return firmware;
}
