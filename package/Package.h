#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "package/PackageFile.h"  // RemoveBuiltPackage
#include "platform/LockedFile.h"

// The companion images that, lying beside the firmware file, make the program
// send a package of all three, and the package file written in their folder.
constexpr char PACKAGE_IPL_IMAGE_NAME[] = "System1.bin";
constexpr char PACKAGE_BOOT_IMAGE_NAME[] = "System2.bin";
constexpr char PACKAGE_FILE_NAME[] = "temp5424";

// The package: a header (format, body length, body sum) and three blocks (IPL,
// BOOT, kernel), each its padded length, its image sum, the image and as many
// zero bytes as the image length leaves over a multiple of 4. Every number is
// 32-bit little-endian; sums add bytes as unsigned values, modulo 2^32.
constexpr uint32_t PACKAGE_FORMAT = 1;
constexpr size_t PACKAGE_HEADER_SIZE = 12;
constexpr size_t PACKAGE_BLOCK_FIELDS_SIZE = 8;

// How a package build ended: the package written whole, or the step that failed.
enum EPackageBuild {
  PACKAGE_BUILT,
  PACKAGE_IPL_FAILED,     // the IPL image cannot be opened or read (into memory), or is not a regular file
  PACKAGE_BOOT_FAILED,    // the same for the BOOT image
  PACKAGE_KERNEL_FAILED,  // the same for the kernel image
  PACKAGE_CREATE_FAILED,  // the package cannot be created or written, or is too large for its fields
};

struct CPackageBuild {
  EPackageBuild m_eResult;
  // The package's path: the file this build created, or the default path when
  // it created none.
  std::string m_strPackagePath;
  // The lengths of the IPL, BOOT and kernel images, as far as they were read.
  uint64_t m_anImageLengths[3];
};

// Writes the package from strFolder's System1.bin and System2.bin and the
// kernel image strKernelPath into a new file of this run beside them (see
// CreatePackageFile: no path longer than nPathLimit is taken). strFolder ends
// with its separator, or is empty for the current folder. When built, the
// package stays held until RemoveBuiltPackage; after a failure nothing of it
// is left. Prints nothing on standard output; the platform layer names on
// standard error why a file could not be had.
CPackageBuild BuildPackageFile(const std::string& strFolder, const std::string& strKernelPath,
                               const std::string& strDefaultPath, size_t nPathLimit);

enum EImageBlock { BLOCK_APPENDED, BLOCK_IMAGE_FAILED, BLOCK_PACKAGE_FAILED };

// Appends the block of one image at the end of the package. BLOCK_IMAGE_FAILED
// when the image cannot be opened or read, does not fit in memory, or is not a
// regular file (standard error says which);
// BLOCK_PACKAGE_FAILED when the package cannot take the block or a write fails.
// The image's length goes to *pnImageLength once it is known (when not null).
EImageBlock AppendImageBlock(CLockedFile& package, const std::string& strImagePath,
                             uint64_t* pnImageLength = nullptr);
