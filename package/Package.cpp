#include "package/Package.h"

#include <sys/types.h>

#include <cstdlib>
#include <memory>

#include "app/ExitStatus.h"
#include "app/Globals.h"
#include "platform/FileSystem.h"
#include "protocol/Frames.h"

namespace {

constexpr uint64_t PACKAGE_FIELD_MAX = UINT32_MAX;
constexpr size_t PACKAGE_READ_CHUNK = 64 * 1024;

enum EBlockResult { BLOCK_APPENDED, BLOCK_IMAGE_FAILED, BLOCK_PACKAGE_FAILED };

struct CFileCloser {
  void operator()(FILE* pFile) const { std::fclose(pFile); }
};
using CFilePtr = std::unique_ptr<FILE, CFileCloser>;

[[noreturn]] void EndWithCreateFailure() {
  std::printf("%s create Fail\n", g_szFileName);
  std::exit(EXIT_FATAL);
}

[[noreturn]] void EndWithMessage(const char* pszMessage) {
  std::printf("%s", pszMessage);
  std::exit(EXIT_FATAL);
}

uint32_t AddBytes(uint32_t nSum, const uint8_t* pBytes, size_t nCount) {
  for (size_t i = 0; i < nCount; ++i) nSum += pBytes[i];
  return nSum;
}

// The length of an open file, found by seeking to its end; the file is left at
// its start. -1 when a seek fails.
off_t MeasureFile(FILE* pFile) {
  if (fseeko(pFile, 0, SEEK_END) != 0) return -1;
  const off_t nLength = ftello(pFile);
  if (nLength < 0 || fseeko(pFile, 0, SEEK_SET) != 0) return -1;
  return nLength;
}

EBlockResult AppendBlock(FILE* pPackage, const std::string& strImagePath) {
  // On Linux a folder opens like a file; it is no image.
  CFilePtr pImage(std::fopen(strImagePath.c_str(), "rb"));
  if (!pImage || IsFolder(strImagePath.c_str())) return BLOCK_IMAGE_FAILED;
  const off_t nImageLength = MeasureFile(pImage.get());
  if (nImageLength < 0) return BLOCK_IMAGE_FAILED;

  const uint64_t nLength = static_cast<uint64_t>(nImageLength);
  const uint64_t nPadding = nLength % 4;  // the remainder itself, as the terminal reads it
  const uint64_t nPaddedLength = nLength + nPadding;
  const off_t nPackageEnd = ftello(pPackage);
  if (nPackageEnd < static_cast<off_t>(PACKAGE_HEADER_SIZE)) return BLOCK_PACKAGE_FAILED;
  // The block must fit its own length field, and the package its body length field.
  const uint64_t nBodyLength =
      static_cast<uint64_t>(nPackageEnd) - PACKAGE_HEADER_SIZE + PACKAGE_BLOCK_FIELDS_SIZE + nPaddedLength;
  if (nPaddedLength > PACKAGE_FIELD_MAX || nBodyLength > PACKAGE_FIELD_MAX) return BLOCK_PACKAGE_FAILED;

  const size_t nBlockSize = PACKAGE_BLOCK_FIELDS_SIZE + static_cast<size_t>(nPaddedLength);
  std::unique_ptr<uint8_t[]> pBlock(new (std::nothrow) uint8_t[nBlockSize]());
  if (!pBlock) return BLOCK_IMAGE_FAILED;
  uint8_t* pImageBytes = pBlock.get() + PACKAGE_BLOCK_FIELDS_SIZE;
  if (std::fread(pImageBytes, 1, static_cast<size_t>(nLength), pImage.get()) != nLength) return BLOCK_IMAGE_FAILED;

  StoreLe32(pBlock.get(), static_cast<uint32_t>(nPaddedLength));
  StoreLe32(pBlock.get() + 4, AddBytes(0, pImageBytes, static_cast<size_t>(nLength)));
  if (std::fwrite(pBlock.get(), 1, nBlockSize, pPackage) != nBlockSize) return BLOCK_PACKAGE_FAILED;
  return BLOCK_APPENDED;
}

// Reads the package back, adds up its body and writes the header in front.
bool WriteHeader(FILE* pPackage) {
  const off_t nFileLength = MeasureFile(pPackage);
  if (nFileLength < static_cast<off_t>(PACKAGE_HEADER_SIZE)) return false;
  const uint64_t nBodyLength = static_cast<uint64_t>(nFileLength) - PACKAGE_HEADER_SIZE;
  if (nBodyLength > PACKAGE_FIELD_MAX) return false;

  // The header's place still holds zeros, so the sum of the whole file is the
  // body sum. Read in pieces: the package may be large.
  std::unique_ptr<uint8_t[]> pChunk(new (std::nothrow) uint8_t[PACKAGE_READ_CHUNK]);
  if (!pChunk) return false;
  uint32_t nBodySum = 0;
  for (uint64_t nLeft = static_cast<uint64_t>(nFileLength); nLeft > 0;) {
    const size_t nWanted = nLeft < PACKAGE_READ_CHUNK ? static_cast<size_t>(nLeft) : PACKAGE_READ_CHUNK;
    if (std::fread(pChunk.get(), 1, nWanted, pPackage) != nWanted) return false;
    nBodySum = AddBytes(nBodySum, pChunk.get(), nWanted);
    nLeft -= nWanted;
  }

  uint8_t abHeader[PACKAGE_HEADER_SIZE];
  StoreLe32(abHeader, PACKAGE_FORMAT);
  StoreLe32(abHeader + 4, static_cast<uint32_t>(nBodyLength));
  StoreLe32(abHeader + 8, nBodySum);
  if (fseeko(pPackage, 0, SEEK_SET) != 0) return false;
  if (std::fwrite(abHeader, 1, sizeof(abHeader), pPackage) != sizeof(abHeader)) return false;
  return std::fflush(pPackage) == 0;
}

}  // namespace

void AppendImageBlock(FILE* pPackage, const std::string& strImagePath, const char* pszMissingMessage) {
  switch (AppendBlock(pPackage, strImagePath)) {
    case BLOCK_APPENDED:
      return;
    case BLOCK_IMAGE_FAILED:
      EndWithMessage(pszMissingMessage);
    case BLOCK_PACKAGE_FAILED:
      EndWithCreateFailure();
  }
}

void BuildPackage() {
  // Ending the process flushes and closes the package, so a build that fails
  // part-way leaves what it wrote; the next build truncates it.
  // Creating the package must not destroy one of its own images, as a
  // firmware file itself named like the package would be.
  for (const std::string& strImage : {g_strFolder + PACKAGE_IPL_IMAGE_NAME, g_strFolder + PACKAGE_BOOT_IMAGE_NAME,
                                      g_strKernelPath})
    if (IsSameFile(strImage.c_str(), g_szFileName)) EndWithCreateFailure();
  FILE* pPackage = std::fopen(g_szFileName, "wb+");
  if (pPackage == nullptr) EndWithCreateFailure();
  const uint8_t abHeaderPlace[PACKAGE_HEADER_SIZE] = {};
  if (std::fwrite(abHeaderPlace, 1, sizeof(abHeaderPlace), pPackage) != sizeof(abHeaderPlace)) EndWithCreateFailure();

  AppendImageBlock(pPackage, g_strFolder + PACKAGE_IPL_IMAGE_NAME, "IPL.bin is not exist\n");
  AppendImageBlock(pPackage, g_strFolder + PACKAGE_BOOT_IMAGE_NAME, "BOOT.bin is not exist\n");
  AppendImageBlock(pPackage, g_strKernelPath, "Kernel.bin is not exist\n");

  if (!WriteHeader(pPackage)) EndWithCreateFailure();
  if (std::fclose(pPackage) != 0) EndWithCreateFailure();
  // Linux has no hidden attribute: the package file is left as it is.
}

void RemoveBuiltPackage() {
  if (g_bPackage == 1) RemoveFile(g_szFileName);
}
