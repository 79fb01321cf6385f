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

// Writes the package from g_strFolder's System1.bin and System2.bin and the
// kernel image g_strKernelPath into a new file of this run beside them (see
// CreatePackageFile), and puts its path into g_szFileName, which holds the
// default package path on entry. Returns only with the package written whole
// and held until RemoveBuiltPackage; on any failure it prints why, removes
// what it wrote and ends the process with exit status 1.
void BuildPackage();

// Appends the block of one image at the end of the package. An image that
// cannot be opened or read, or is not a regular file, ends the process after
// pszMissingMessage; a block that the package cannot take, or a failed write,
// after the package's create failure.
void AppendImageBlock(CLockedFile& package, const std::string& strImagePath, const char* pszMissingMessage);
