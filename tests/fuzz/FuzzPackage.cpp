// The firmware package built from image files of the fuzzer's sizes and
// bytes (from empty to around each of the package's limits: the padding to a
// multiple of 4, the 64 KiB read pieces, the 32-bit fields), missing, folders
// or links, in a firmware folder whose package names are taken by files left
// behind, files of live runs, links (also to files outside), folders and
// other names of files, under path limits that leave room for some names.
//
// Properties: a package that is built matches its images byte for byte (its
// header, lengths, padding and sums re-read and re-added here); the build
// ends as its images and names call for; nothing outside the firmware folder
// changes, inside it only files left behind may go, and only the package
// comes, which RemoveBuiltPackage takes away again.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/ScratchFolder.h"
#include "package/Package.h"
#include "platform/LockedFile.h"
#include "protocol/LittleEndian.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t FIELD_MAX = UINT32_MAX;
// Files larger than this are made sparse and never read back whole.
constexpr uint64_t READ_BACK_MAX = 1u << 20;

enum EImageKind { IMAGE_FILE, IMAGE_MISSING, IMAGE_FOLDER, IMAGE_OUTSIDE_LINK };

struct CImage {
  EImageKind m_eKind = IMAGE_FILE;
  uint64_t m_nSize = 0;
  std::vector<uint8_t> m_abBytes;  // when not sparse
};

enum ETakenKind { TAKEN_LEFT_BEHIND, TAKEN_LIVE, TAKEN_LINK_OUTSIDE, TAKEN_LINK_DANGLING, TAKEN_FOLDER,
                  TAKEN_OTHER_NAME, TAKEN_IMAGE_NAME, TAKEN_KINDS };

struct CEntry {
  fs::file_type m_eType = fs::file_type::none;
  uint64_t m_nSize = 0;
  std::vector<uint8_t> m_abBytes;
  std::string m_strTarget;
  bool operator==(const CEntry& other) const {
    return m_eType == other.m_eType && m_nSize == other.m_nSize && m_abBytes == other.m_abBytes &&
           m_strTarget == other.m_strTarget;
  }
};

std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Every entry under the folder, links not followed.
std::map<std::string, CEntry> Snapshot(const fs::path& root) {
  std::map<std::string, CEntry> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    CEntry entry;
    const fs::file_status status = it->symlink_status(error);
    entry.m_eType = status.type();
    if (entry.m_eType == fs::file_type::regular) {
      entry.m_nSize = fs::file_size(it->path(), error);
      if (entry.m_nSize <= READ_BACK_MAX) entry.m_abBytes = ReadAll(it->path());
    } else if (entry.m_eType == fs::file_type::symlink) {
      entry.m_strTarget = fs::read_symlink(it->path(), error).string();
    }
    entries[fs::relative(it->path(), root, error).generic_string()] = entry;
  }
  return entries;
}

std::string PackageName(int nNumber) {
  return nNumber == 1 ? std::string(PACKAGE_FILE_NAME) : std::string(PACKAGE_FILE_NAME) + "." + std::to_string(nNumber);
}

CImage ReadImage(CFuzzInput& input) {
  CImage image;
  const uint8_t nHead = input.Byte();
  image.m_eKind = (nHead & 0xC0) == 0xC0 ? static_cast<EImageKind>(1 + (nHead >> 4) % 3) : IMAGE_FILE;
  switch (nHead & 7) {
    case 0: case 1: case 2: image.m_nSize = input.Byte() % 12; break;
    case 3: image.m_nSize = input.Byte(); break;
    case 4: image.m_nSize = input.Le16(); break;
    // Around the package's read piece: its body crossing 64 KiB.
    case 5: image.m_nSize = 65536 - 64 + input.Byte() % 128; break;
    // Around the 32-bit fields: never read, only refused.
    case 6:
#ifndef _WIN32
      image.m_nSize = FIELD_MAX - 8 + input.Byte() % 17;
      break;
#endif
    default: image.m_nSize = 1000 + input.Le16() % 3000; break;
  }
  if (image.m_eKind == IMAGE_FILE || image.m_eKind == IMAGE_OUTSIDE_LINK) {
    if (image.m_nSize <= READ_BACK_MAX) {
      const uint8_t nSeed = input.Byte();
      image.m_abBytes.resize(static_cast<size_t>(image.m_nSize));
      for (size_t i = 0; i < image.m_abBytes.size(); ++i) image.m_abBytes[i] = static_cast<uint8_t>(nSeed + i * 13 + (i >> 9));
    }
  }
  return image;
}

// Writes the image; where a kind cannot be made here (a link on a system
// that refuses them), the image is what the folder then holds.
void WriteImage(CImage& image, const fs::path& path, const fs::path& outside) {
  std::error_code error;
  if (image.m_eKind == IMAGE_MISSING) return;
  if (image.m_eKind == IMAGE_FOLDER) {
    fs::create_directory(path, error);
    return;
  }
  const fs::path file = image.m_eKind == IMAGE_OUTSIDE_LINK ? outside / path.filename() : path;
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.m_abBytes.data()), static_cast<std::streamsize>(image.m_abBytes.size()));
  }
  if (image.m_nSize > READ_BACK_MAX) fs::resize_file(file, image.m_nSize, error);
  if (image.m_eKind == IMAGE_OUTSIDE_LINK) {
    fs::create_symlink(file, path, error);
    if (error) image.m_eKind = IMAGE_MISSING;
  }
}

bool IsReadable(const CImage& image) { return image.m_eKind == IMAGE_FILE || image.m_eKind == IMAGE_OUTSIDE_LINK; }

// The package as its format says, from the images: header, then each block
// its padded length, its sum, the image and the padding.
std::vector<uint8_t> ExpectedPackage(const CImage* apImages[3]) {
  std::vector<uint8_t> body;
  for (int i = 0; i < 3; ++i) {
    const std::vector<uint8_t>& ab = apImages[i]->m_abBytes;
    uint8_t abFields[8];
    StoreLe32(abFields, static_cast<uint32_t>(ab.size() + ab.size() % 4));
    uint32_t nSum = 0;
    for (uint8_t b : ab) nSum += b;
    StoreLe32(abFields + 4, nSum);
    body.insert(body.end(), abFields, abFields + 8);
    body.insert(body.end(), ab.begin(), ab.end());
    body.insert(body.end(), ab.size() % 4, 0);
  }
  uint32_t nBodySum = 0;
  for (uint8_t b : body) nBodySum += b;
  // Made whole at once: g++ 12 takes an insert after the header for a copy out of bounds.
  std::vector<uint8_t> package(PACKAGE_HEADER_SIZE + body.size());
  StoreLe32(package.data(), PACKAGE_FORMAT);
  StoreLe32(package.data() + 4, static_cast<uint32_t>(body.size()));
  StoreLe32(package.data() + 8, nBodySum);
  std::copy(body.begin(), body.end(), package.begin() + PACKAGE_HEADER_SIZE);
  return package;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static CScratchFolder scratch("package");
  scratch.Empty();
  CFuzzInput input(pData, nSize);
  const fs::path root = scratch.Path();
  const fs::path outside = root / "outside";
  const std::string strFolderName = input.Bool() ? "fw" : "firmware-folder-of-a-station";
  const fs::path folder = root / strFolderName;
  fs::create_directories(outside);
  fs::create_directories(folder);
  {
    std::ofstream keep(outside / "keep", std::ios::binary);
    keep << "a file outside the firmware folder";
  }

  CImage ipl = ReadImage(input);
  CImage boot = ReadImage(input);
  CImage kernel = ReadImage(input);
  const std::string strFolder = folder.string() + "/";
  const std::string strKernel = strFolder + "kernel.bin";
  WriteImage(ipl, folder / PACKAGE_IPL_IMAGE_NAME, outside);
  WriteImage(boot, folder / PACKAGE_BOOT_IMAGE_NAME, outside);
  WriteImage(kernel, folder / "kernel.bin", outside);

  // Package names taken before the build.
  ETakenKind aeTaken[33];
  std::fill(std::begin(aeTaken), std::end(aeTaken), TAKEN_KINDS);
  std::vector<std::unique_ptr<CLockedFile>> live;
  const size_t nTaken = input.Choice(6);
  for (size_t i = 0; i < nTaken; ++i) {
    const int nNumber = 1 + static_cast<int>(input.Choice(32));
    const auto eKind = static_cast<ETakenKind>(input.Choice(TAKEN_KINDS));
    const fs::path path = folder / PackageName(nNumber);
    std::error_code error;
    if (fs::exists(fs::symlink_status(path, error))) continue;
    error.clear();
    switch (eKind) {
      case TAKEN_LEFT_BEHIND: {
        std::ofstream old(path, std::ios::binary);
        old << "a package of a run that ended";
        break;
      }
      case TAKEN_LIVE:
        live.push_back(std::make_unique<CLockedFile>());
        if (live.back()->Create(path.string()) != LOCKED_CREATED) continue;
        break;
      case TAKEN_LINK_OUTSIDE: fs::create_symlink(outside / "keep", path, error); break;
      case TAKEN_LINK_DANGLING: fs::create_symlink(outside / "none", path, error); break;
      case TAKEN_FOLDER: fs::create_directory(path, error); break;
      case TAKEN_OTHER_NAME: fs::create_hard_link(outside / "keep", path, error); break;
      case TAKEN_IMAGE_NAME:
        if (!fs::is_regular_file(folder / "kernel.bin", error)) continue;
        fs::create_hard_link(folder / "kernel.bin", path, error);
        break;
      case TAKEN_KINDS: break;
    }
    if (error) continue;
    if (!fs::exists(fs::symlink_status(path, error))) continue;
    aeTaken[nNumber] = eKind;
  }
  const uint8_t nLimitChoice = input.Byte();
  const size_t nPathLimit = (nLimitChoice & 0x80) != 0 ? 4096 : strFolder.size() + nLimitChoice % 16;

  const std::map<std::string, CEntry> before = Snapshot(root);
  const CPackageBuild build =
      BuildPackageFile(strFolder, strKernel, strFolder + PACKAGE_FILE_NAME, nPathLimit);
  const std::map<std::string, CEntry> after = Snapshot(root);

  // The name the build had to take: the first within the limit that is free
  // or holds a file left behind.
  int nName = 0;
  for (int n = 1; n <= 32 && (strFolder + PackageName(n)).size() <= nPathLimit; ++n) {
    if (aeTaken[n] == TAKEN_KINDS || aeTaken[n] == TAKEN_LEFT_BEHIND) {
      nName = n;
      break;
    }
  }
  const CImage* apImages[3] = {&ipl, &boot, &kernel};
  EPackageBuild eExpected = PACKAGE_BUILT;
  if (nName == 0) {
    eExpected = PACKAGE_CREATE_FAILED;
  } else {
    uint64_t nBody = 0;
    static constexpr EPackageBuild FAILURES[3] = {PACKAGE_IPL_FAILED, PACKAGE_BOOT_FAILED, PACKAGE_KERNEL_FAILED};
    for (int i = 0; i < 3 && eExpected == PACKAGE_BUILT; ++i) {
      const uint64_t nPadded = apImages[i]->m_nSize + apImages[i]->m_nSize % 4;
      nBody += 8 + nPadded;
      if (!IsReadable(*apImages[i]))
        eExpected = FAILURES[i];
      else if (nPadded > FIELD_MAX || nBody > FIELD_MAX)
        eExpected = PACKAGE_CREATE_FAILED;
    }
  }
  FUZZ_CHECK_MSG(build.m_eResult == eExpected,
                 "built " + std::to_string(build.m_eResult) + ", expected " + std::to_string(eExpected));

  // What changed: only files left behind went, and only the package came.
  const std::string strPackageEntry = strFolderName + "/" + PackageName(nName);
  for (const auto& [strName, entry] : before) {
    const auto it = after.find(strName);
    if (it == after.end()) {
      // Gone: a file left behind, at a name the build tried.
      bool bAllowed = false;
      for (int n = 1; n <= nName; ++n)
        if (strName == strFolderName + "/" + PackageName(n) && aeTaken[n] == TAKEN_LEFT_BEHIND) bAllowed = true;
      FUZZ_CHECK_MSG(bAllowed, "removed: " + strName);
      continue;
    }
    if (strName == strPackageEntry && build.m_eResult == PACKAGE_BUILT && aeTaken[nName] == TAKEN_LEFT_BEHIND) continue;
    FUZZ_CHECK_MSG(it->second == entry, "changed: " + strName);
  }
  for (const auto& [strName, entry] : after) {
    if (before.count(strName) != 0) continue;
    FUZZ_CHECK_MSG(build.m_eResult == PACKAGE_BUILT && strName == strPackageEntry, "new: " + strName);
  }

  if (build.m_eResult == PACKAGE_BUILT) {
    FUZZ_CHECK(build.m_strPackagePath == strFolder + PackageName(nName));
    FUZZ_CHECK(build.m_strPackagePath.size() <= nPathLimit);
    const auto it = after.find(strPackageEntry);
    FUZZ_CHECK(it != after.end() && it->second.m_eType == fs::file_type::regular);
    const std::vector<uint8_t> abExpected = ExpectedPackage(apImages);
#ifdef _WIN32
    // Held, the package is open to no other reader on Windows: its length only.
    std::error_code sizeError;
    FUZZ_CHECK_MSG(fs::file_size(build.m_strPackagePath, sizeError) == abExpected.size(),
                   "the package's length does not match its images");
#else
    FUZZ_CHECK_MSG(it->second.m_abBytes == abExpected, "the package does not match its images");
#endif
    for (int i = 0; i < 3; ++i) FUZZ_CHECK(build.m_anImageLengths[i] == apImages[i]->m_nSize);
  } else {
    // The name it took and gave up, or the default one when it took none.
    FUZZ_CHECK_MSG(build.m_strPackagePath == strFolder + PackageName(nName == 0 ? 1 : nName), build.m_strPackagePath);
  }
  RemoveBuiltPackage();
  std::error_code error;
  if (build.m_eResult == PACKAGE_BUILT) FUZZ_CHECK(!fs::exists(fs::symlink_status(folder / PackageName(nName), error)));
  live.clear();
  return 0;
}
