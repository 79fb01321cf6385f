#include "app/firmware/Firmware.h"

#include <new>

#include "app/cli/RunPlan.h"
#include "package/Package.h"
#include "platform/ConsoleLines.h"
#include "platform/RegularFile.h"
#include "platform/Sha256.h"

namespace {

// False when the file is no regular file, is too long for the length field,
// does not fit in memory or cannot be read to its last byte.
bool ReadWholeFile(const std::string& strPath, std::vector<uint8_t>& abBytes, std::string& strReason) {
  CRegularFile file;
  strReason = "the firmware file could not be read: " + strPath;
  if (!file.Open(strPath.c_str())) return false;
  if (file.Size() > UINT32_MAX) {
    strReason = strPath + " is too large to send: " + std::to_string(file.Size()) + " bytes, at most " +
                std::to_string(UINT32_MAX);
    WriteFailureLine("brimload: %s", strReason.c_str());
    return false;
  }
  try {
    abBytes.resize(static_cast<size_t>(file.Size()));
  } catch (const std::bad_alloc&) {
    strReason = "cannot read " + strPath + ": out of memory for its " + std::to_string(file.Size()) + " bytes";
    WriteFailureLine("brimload: %s", strReason.c_str());
    return false;
  }
  return file.Read(abBytes.data(), abBytes.size());
}

// Lowest byte first: 78 56 34 12 gives 0x12345678. Widening before the shift keeps a top byte of
// 0x80 or more out of the sign bit of an int.
uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Each image of the package as it was joined: its block's bytes, not the file
// on the disk, which may have changed since.
void DigestImages(const CRunPlan& plan, CFirmware& firmware) {
  const std::string astrNames[3] = {plan.m_strFolder + PACKAGE_IPL_IMAGE_NAME,
                                    plan.m_strFolder + PACKAGE_BOOT_IMAGE_NAME, plan.m_strFirmware};
  size_t nOffset = PACKAGE_HEADER_SIZE;
  for (size_t i = 0; i < 3; ++i) {
    CUpgradeFile image;
    image.m_strName = astrNames[i];
    const std::vector<uint8_t>& ab = firmware.m_abBytes;
    if (nOffset + PACKAGE_BLOCK_FIELDS_SIZE <= ab.size()) {
      // The block's own field gives the padded length, the plan gives the true one. With 10 true
      // bytes padded to 16, the digest covers 10 bytes, while the offset moves on by 16 plus the
      // block's fields.
      const uint64_t nPadded = LoadLe32(ab.data() + nOffset);
      const uint64_t nLength = plan.m_anImageLengths[i];
      if (nLength <= nPadded && nOffset + PACKAGE_BLOCK_FIELDS_SIZE + nPadded <= ab.size()) {
        image.m_nSize = nLength;
        image.m_strSha256 = Sha256Hex(ab.data() + nOffset + PACKAGE_BLOCK_FIELDS_SIZE, static_cast<size_t>(nLength));
      }
      nOffset += PACKAGE_BLOCK_FIELDS_SIZE + static_cast<size_t>(nPadded);
    }
    // Added even when the block did not fit the buffer, then with size 0 and an empty digest, so
    // the list has three entries in package order.
    firmware.m_images.push_back(std::move(image));
  }
}

}  // namespace

std::shared_ptr<const CFirmware> ReadFirmware(const CRunPlan& plan, bool bDigests, std::string& strReason) {
  auto pFirmware = std::make_shared<CFirmware>();
  pFirmware->m_strTyped = plan.m_strFirmware;
  pFirmware->m_strSendPath = plan.m_strSendPath;
  pFirmware->m_bPackage = plan.m_bPackage;
  if (!ReadWholeFile(plan.m_strSendPath, pFirmware->m_abBytes, strReason)) return nullptr;
  strReason.clear();
  if (bDigests) {
    pFirmware->m_strSha256 = Sha256Hex(pFirmware->m_abBytes.data(), pFirmware->m_abBytes.size());
    if (plan.m_bPackage) DigestImages(plan, *pFirmware);
  }
  return pFirmware;
}
