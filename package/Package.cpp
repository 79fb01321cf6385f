#include "package/Package.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "app/ExitStatus.h"
#include "app/Globals.h"
#include "platform/RegularFile.h"
#include "protocol/Frames.h"

namespace {

constexpr uint64_t PACKAGE_FIELD_MAX = UINT32_MAX;
constexpr size_t PACKAGE_READ_CHUNK = 64 * 1024;

enum EBlockResult { BLOCK_APPENDED, BLOCK_IMAGE_FAILED, BLOCK_PACKAGE_FAILED };

// A build that stops part-way leaves nothing in the user's folder.
[[noreturn]] void EndWithMessage(const char* pszMessage) {
  std::printf("%s", pszMessage);
  RemoveBuiltPackage();
  std::exit(EXIT_FATAL);
}

[[noreturn]] void EndWithCreateFailure() {
  std::printf("%s create Fail\n", g_szFileName);
  RemoveBuiltPackage();
  std::exit(EXIT_FATAL);
}

uint32_t AddBytes(uint32_t nSum, const uint8_t* pBytes, size_t nCount) {
  for (size_t i = 0; i < nCount; ++i) nSum += pBytes[i];
  return nSum;
}

EBlockResult AppendBlock(CLockedFile& package, const std::string& strImagePath) {
  CRegularFile image;
  if (!image.Open(strImagePath.c_str())) return BLOCK_IMAGE_FAILED;
  const uint64_t nLength = image.Size();
  const uint64_t nPadding = nLength % 4;  // the remainder itself, as the terminal reads it
  const uint64_t nPaddedLength = nLength + nPadding;
  uint64_t nPackageEnd = 0;
  if (!package.Size(nPackageEnd) || nPackageEnd < PACKAGE_HEADER_SIZE) return BLOCK_PACKAGE_FAILED;
  // The block must fit its own length field, and the package its body length field.
  const uint64_t nBodyLength = nPackageEnd - PACKAGE_HEADER_SIZE + PACKAGE_BLOCK_FIELDS_SIZE + nPaddedLength;
  if (nPaddedLength > PACKAGE_FIELD_MAX || nBodyLength > PACKAGE_FIELD_MAX) return BLOCK_PACKAGE_FAILED;

  const size_t nBlockSize = PACKAGE_BLOCK_FIELDS_SIZE + static_cast<size_t>(nPaddedLength);
  std::unique_ptr<uint8_t[]> pBlock(new (std::nothrow) uint8_t[nBlockSize]());
  if (!pBlock) return BLOCK_IMAGE_FAILED;
  uint8_t* pImageBytes = pBlock.get() + PACKAGE_BLOCK_FIELDS_SIZE;
  if (!image.Read(pImageBytes, static_cast<size_t>(nLength))) return BLOCK_IMAGE_FAILED;

  StoreLe32(pBlock.get(), static_cast<uint32_t>(nPaddedLength));
  StoreLe32(pBlock.get() + 4, AddBytes(0, pImageBytes, static_cast<size_t>(nLength)));
  return package.Append(pBlock.get(), nBlockSize) ? BLOCK_APPENDED : BLOCK_PACKAGE_FAILED;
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

}  // namespace

void AppendImageBlock(CLockedFile& package, const std::string& strImagePath, const char* pszMissingMessage) {
  switch (AppendBlock(package, strImagePath)) {
    case BLOCK_APPENDED:
      return;
    case BLOCK_IMAGE_FAILED:
      EndWithMessage(pszMissingMessage);
    case BLOCK_PACKAGE_FAILED:
      EndWithCreateFailure();
  }
}

void BuildPackage() {
  const std::string strIplPath = g_strFolder + PACKAGE_IPL_IMAGE_NAME;
  const std::string strBootPath = g_strFolder + PACKAGE_BOOT_IMAGE_NAME;
  // The images themselves are never taken for a package left behind.
  CLockedFile* pPackage =
      CreatePackageFile(g_strFolder, {strIplPath, strBootPath, g_strKernelPath}, sizeof(g_szFileName) - 1);
  if (pPackage == nullptr) EndWithCreateFailure();
  std::memcpy(g_szFileName, pPackage->Path().c_str(), pPackage->Path().size() + 1);

  const uint8_t abHeaderPlace[PACKAGE_HEADER_SIZE] = {};
  if (!pPackage->Append(abHeaderPlace, sizeof(abHeaderPlace))) EndWithCreateFailure();
  AppendImageBlock(*pPackage, strIplPath, "IPL.bin is not exist\n");
  AppendImageBlock(*pPackage, strBootPath, "BOOT.bin is not exist\n");
  AppendImageBlock(*pPackage, g_strKernelPath, "Kernel.bin is not exist\n");
  if (!WriteHeader(*pPackage)) EndWithCreateFailure();
  // Linux has no hidden attribute: the package file is left as it is.
}
