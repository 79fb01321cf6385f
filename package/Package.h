#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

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

// Writes the package file g_szFileName from g_strFolder's System1.bin and
// System2.bin and the kernel image g_strKernelPath. Returns only with the
// package written whole; on any failure it prints why and ends the process
// with exit status 1.
void BuildPackage();

// Appends the block of one image at the current end of pPackage. An image that
// cannot be opened or read ends the process after pszMissingMessage; a block
// that the package cannot take, or a failed write, after the package's create
// failure.
void AppendImageBlock(FILE* pPackage, const std::string& strImagePath, const char* pszMissingMessage);

// Removes the package this run built, if it is still there; safe to call more
// than once and from any thread.
void RemoveBuiltPackage();
