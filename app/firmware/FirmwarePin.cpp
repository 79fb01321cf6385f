#include "app/firmware/FirmwarePin.h"

#include "app/firmware/Firmware.h"

namespace {

// The package's images in the order they are joined: IPL, BOOT, kernel.
constexpr size_t PACKAGE_IPL_IMAGE = 0;
constexpr size_t PACKAGE_BOOT_IMAGE = 1;
constexpr size_t PACKAGE_KERNEL_IMAGE = 2;

}  // namespace

std::vector<std::string> FirmwarePinMismatch(const CFirmware& firmware, const std::string& strPinnedSha256) {
  if (strPinnedSha256.empty() || firmware.m_strSha256 == strPinnedSha256) return {};
  const std::string strAsked = " but --sha256 asks for " + strPinnedSha256 + ": not sent";
  if (!firmware.m_bPackage) return {firmware.m_strTyped + ": its SHA-256 is " + firmware.m_strSha256 + strAsked};
  const std::vector<CUpgradeFile>& images = firmware.m_images;
  const bool bImages = images.size() > PACKAGE_KERNEL_IMAGE;
  const std::string strImages =
      bImages ? " (with " + images[PACKAGE_IPL_IMAGE].m_strName + " and " + images[PACKAGE_BOOT_IMAGE].m_strName + ")"
              : std::string();
  std::vector<std::string> lines = {firmware.m_strTyped + ": the SHA-256 of its package" + strImages + " is " +
                                    firmware.m_strSha256 + strAsked};
  // A digest taken of the firmware file alone (with sha256sum, say) while the
  // images beside it make a package of it.
  if (bImages && images[PACKAGE_KERNEL_IMAGE].m_strSha256 == strPinnedSha256)
    lines.push_back("--sha256 gives the SHA-256 of " + firmware.m_strTyped +
                    " alone; with the images beside it, the package is what is sent");
  return lines;
}
