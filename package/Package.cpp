#include "package/Package.h"

#include <array>
#include <memory>
#include <new>

#include "platform/ConsoleLines.h"
#include "platform/RegularFile.h"
#include "protocol/LittleEndian.h"

namespace {

constexpr uint64_t PACKAGE_FIELD_MAX = UINT32_MAX;
constexpr size_t PACKAGE_READ_CHUNK = 64 * 1024;

uint32_t AddBytes(uint32_t nSum, const uint8_t* pBytes, size_t nCount) {
  for (size_t i = 0; i < nCount; ++i) nSum += pBytes[i];
  return nSum;
}

// Reads the package back, adds up its body and writes the header in front.
bool WriteHeader(CLockedFile& package) {
  uint64_t nFileLength = 0;
  if (!package.Size(nFileLength) || nFileLength < PACKAGE_HEADER_SIZE) return false;
  const uint64_t nBodyLength = nFileLength - PACKAGE_HEADER_SIZE;
  if (nBodyLength > PACKAGE_FIELD_MAX) return false;

  // The header's place still holds zeros, so the sum of the whole file is the
  // body sum. Read in pieces: the package may be large.
  std::unique_ptr<uint8_t[]> pChunk(new (std::nothrow) uint8_t[PACKAGE_READ_CHUNK]);
  if (!pChunk) return false;
  uint32_t nBodySum = 0;
  for (uint64_t nOffset = 0; nOffset < nFileLength;) {
    const uint64_t nLeft = nFileLength - nOffset;
    const size_t nWanted = nLeft < PACKAGE_READ_CHUNK ? static_cast<size_t>(nLeft) : PACKAGE_READ_CHUNK;
    if (!package.ReadAt(nOffset, pChunk.get(), nWanted)) return false;
    nBodySum = AddBytes(nBodySum, pChunk.get(), nWanted);
    nOffset += nWanted;
  }

  uint8_t abHeader[PACKAGE_HEADER_SIZE];
  StoreLe32(abHeader, PACKAGE_FORMAT);
  StoreLe32(abHeader + 4, static_cast<uint32_t>(nBodyLength));
  StoreLe32(abHeader + 8, nBodySum);
  return package.WriteAt(0, abHeader, sizeof(abHeader));
}

// The header's place, the IPL, BOOT and kernel blocks, then the header: the
// first step that fails ends the writing.
EPackageBuild WritePackage(CLockedFile& package, const std::array<const std::string*, 3>& imagePaths,
                           uint64_t (&anImageLengths)[3]) {
  constexpr EPackageBuild aImageFailures[] = {PACKAGE_IPL_FAILED, PACKAGE_BOOT_FAILED, PACKAGE_KERNEL_FAILED};
  const uint8_t abHeaderPlace[PACKAGE_HEADER_SIZE] = {};
  if (!package.Append(abHeaderPlace, sizeof(abHeaderPlace))) return PACKAGE_CREATE_FAILED;
  for (size_t i = 0; i < imagePaths.size(); ++i) {
    switch (AppendImageBlock(package, *imagePaths[i], &anImageLengths[i])) {
      case BLOCK_APPENDED:
        break;
      case BLOCK_IMAGE_FAILED:
        return aImageFailures[i];
      case BLOCK_PACKAGE_FAILED:
        return PACKAGE_CREATE_FAILED;
    }
  }
  return WriteHeader(package) ? PACKAGE_BUILT : PACKAGE_CREATE_FAILED;
}

}  // namespace

EImageBlock AppendImageBlock(CLockedFile& package, const std::string& strImagePath, uint64_t* pnImageLength) {
  CRegularFile image;
  if (!image.Open(strImagePath.c_str())) return BLOCK_IMAGE_FAILED;
  const uint64_t nLength = image.Size();
  if (pnImageLength != nullptr) *pnImageLength = nLength;
  const uint64_t nPadding = nLength % 4;  // the remainder itself, as the terminal reads it
  const uint64_t nPaddedLength = nLength + nPadding;
  uint64_t nPackageEnd = 0;
  if (!package.Size(nPackageEnd) || nPackageEnd < PACKAGE_HEADER_SIZE) return BLOCK_PACKAGE_FAILED;
  // The block must fit its own length field, and the package its body length field.
  const uint64_t nBodyLength = nPackageEnd - PACKAGE_HEADER_SIZE + PACKAGE_BLOCK_FIELDS_SIZE + nPaddedLength;
  if (nPaddedLength > PACKAGE_FIELD_MAX || nBodyLength > PACKAGE_FIELD_MAX) {
    WriteErrorLine("brimload: %s (%llu bytes) does not fit the package's 32-bit lengths", strImagePath.c_str(),
                   static_cast<unsigned long long>(nLength));
    return BLOCK_PACKAGE_FAILED;
  }

  const size_t nBlockSize = PACKAGE_BLOCK_FIELDS_SIZE + static_cast<size_t>(nPaddedLength);
  std::unique_ptr<uint8_t[]> pBlock(new (std::nothrow) uint8_t[nBlockSize]());
  if (!pBlock) {
    WriteErrorLine("brimload: cannot read %s: out of memory for its %llu bytes", strImagePath.c_str(),
                   static_cast<unsigned long long>(nLength));
    return BLOCK_IMAGE_FAILED;
  }
  uint8_t* pImageBytes = pBlock.get() + PACKAGE_BLOCK_FIELDS_SIZE;
  if (!image.Read(pImageBytes, static_cast<size_t>(nLength))) return BLOCK_IMAGE_FAILED;

  StoreLe32(pBlock.get(), static_cast<uint32_t>(nPaddedLength));
  StoreLe32(pBlock.get() + 4, AddBytes(0, pImageBytes, static_cast<size_t>(nLength)));
  return package.Append(pBlock.get(), nBlockSize) ? BLOCK_APPENDED : BLOCK_PACKAGE_FAILED;
}

CPackageBuild BuildPackageFile(const std::string& strFolder, const std::string& strKernelPath,
                               const std::string& strDefaultPath, size_t nPathLimit) {
  const std::string strIplPath = strFolder + PACKAGE_IPL_IMAGE_NAME;
  const std::string strBootPath = strFolder + PACKAGE_BOOT_IMAGE_NAME;
  // The images themselves are never taken for a package left behind.
  CLockedFile* pPackage = CreatePackageFile(strFolder, {strIplPath, strBootPath, strKernelPath}, nPathLimit);
  if (pPackage == nullptr) return {PACKAGE_CREATE_FAILED, strDefaultPath, {}};
  CPackageBuild build{PACKAGE_BUILT, pPackage->Path(), {}};
  const EPackageBuild eResult =
      WritePackage(*pPackage, {&strIplPath, &strBootPath, &strKernelPath}, build.m_anImageLengths);
  build.m_eResult = eResult;
  // A build that stops part-way leaves nothing in the user's folder.
  if (eResult != PACKAGE_BUILT) RemoveBuiltPackage();
  // Where the system has a hidden attribute (Windows), the package file is created with it.
  return build;
}
