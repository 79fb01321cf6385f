// The package builder's failing steps, in-process: which step it reports,
// the package path it reports, that it prints nothing on standard output and
// that it leaves no package behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "package/Package.h"
#include "support/TempFolder.h"

namespace {

using CBytes = std::vector<uint8_t>;

// Used for every row that leaves bNoNameFits false, so that those builds fail on their own step
// and not on path length.
constexpr size_t PACKAGE_PATH_LIMIT = 255;

// One way for a build to fail: prepare spoils a folder that would otherwise build, and the other
// fields say what the builder must then report.
struct CBuildFailureCase {
  const char* pszWhat;
  // Changes the folder, which holds System1.bin, System2.bin and kernel.bin.
  std::function<void(const CTempFolder&)> prepare;
  EPackageBuild eExpected;
  // Checked although the build failed. It is temp5424.2 where a folder already holds the first
  // name and the build fails under the second.
  const char* pszPackageName;  // the package path reported, inside the folder
  const char* pszOnStderr;     // an entry that standard error names, when not null
  bool bNoNameFits = false;    // a path limit too short for every package name
};

// GoogleTest finds this by argument type; without it a failing row would be shown as raw bytes.
void PrintTo(const CBuildFailureCase& row, std::ostream* pOut) { *pOut << row.pszWhat; }

void Remove(const CTempFolder& folder, const char* pszName) { std::filesystem::remove(folder.PathOf(pszName)); }

// The name has to be free before the folder can be made. Linux lets a folder be opened for reading
// but not read, so such a row differs from a missing file.
void ReplaceByFolder(const CTempFolder& folder, const char* pszName) {
  Remove(folder, pszName);
  folder.MakeFolder(pszName);
}

// A plain open of a FIFO for reading blocks until a writer comes, and none does here, so a builder
// that waited would hang the test. The ASSERT leaves only this helper, not the test that called
// it.
void ReplaceByFifo(const CTempFolder& folder, const char* pszName) {
  Remove(folder, pszName);
  ASSERT_EQ(mkfifo(folder.PathOf(pszName).c_str(), 0600), 0);
}

// The file must exist already, since resize_file throws on a missing one.
void Resize(const CTempFolder& folder, const char* pszName, uint64_t nLength) {
  // Sparse: the length is what counts, no data is written.
  std::filesystem::resize_file(folder.PathOf(pszName), nLength);
}

class PackageBuilderFailureTest : public testing::TestWithParam<CBuildFailureCase> {
 protected:
  CTempFolder m_folder;
};

TEST_P(PackageBuilderFailureTest, ReportsTheStepAndLeavesNoPackage) {
  const CBuildFailureCase& row = GetParam();
  m_folder.WriteFile("System1.bin", CBytes{0x01, 0x02, 0x03});
  m_folder.WriteFile("System2.bin", CBytes{0x10, 0x20, 0x30, 0x40});
  const std::string strKernelPath = m_folder.WriteFile("kernel.bin", CBytes{0xFF});
  row.prepare(m_folder);
  // Taken after prepare, because some rows put folders under package names; the comparison at the
  // end thus shows that the build neither added nor removed one.
  const std::vector<std::string> namesBefore = m_folder.PackageNames();
  const std::string strFolder = m_folder.Path() + "/";
  const std::string strDefaultPath = strFolder + "temp5424";
  // One byte less than the shortest candidate: for /tmp/x/temp5424, 15 bytes long, the limit is
  // 14, and names with a suffix are longer still.
  const size_t nPathLimit = row.bNoNameFits ? strDefaultPath.size() - 1 : PACKAGE_PATH_LIMIT;

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const CPackageBuild build = BuildPackageFile(strFolder, strKernelPath, strDefaultPath, nPathLimit);
  // Both captures end before a failed check can print, so its message is not swallowed.
  const std::string strStderr = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  EXPECT_EQ(build.m_eResult, row.eExpected);
  EXPECT_EQ(build.m_strPackagePath, m_folder.PathOf(row.pszPackageName));
  if (row.pszOnStderr != nullptr) {
    EXPECT_NE(strStderr.find(m_folder.PathOf(row.pszOnStderr)), std::string::npos) << strStderr;
  }
  EXPECT_EQ(m_folder.PackageNames(), namesBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PackageBuilderFailureTest,
    testing::Values(
        CBuildFailureCase{"IPL image missing", [](const CTempFolder& f) { Remove(f, "System1.bin"); },
                          PACKAGE_IPL_FAILED, "temp5424", "System1.bin"},
        CBuildFailureCase{"IPL image a folder", [](const CTempFolder& f) { ReplaceByFolder(f, "System1.bin"); },
                          PACKAGE_IPL_FAILED, "temp5424", "System1.bin"},
        CBuildFailureCase{"BOOT image missing", [](const CTempFolder& f) { Remove(f, "System2.bin"); },
                          PACKAGE_BOOT_FAILED, "temp5424", "System2.bin"},
        CBuildFailureCase{"BOOT image a FIFO", [](const CTempFolder& f) { ReplaceByFifo(f, "System2.bin"); },
                          PACKAGE_BOOT_FAILED, "temp5424", "System2.bin"},
        CBuildFailureCase{"kernel image missing", [](const CTempFolder& f) { Remove(f, "kernel.bin"); },
                          PACKAGE_KERNEL_FAILED, "temp5424", "kernel.bin"},
        CBuildFailureCase{"kernel image a folder", [](const CTempFolder& f) { ReplaceByFolder(f, "kernel.bin"); },
                          PACKAGE_KERNEL_FAILED, "temp5424", "kernel.bin"},
        // The path of the package the build made, not the default one.
        CBuildFailureCase{"kernel image missing under the second name",
                          [](const CTempFolder& f) {
                            f.MakeFolder("temp5424");
                            Remove(f, "kernel.bin");
                          },
                          PACKAGE_KERNEL_FAILED, "temp5424.2", "kernel.bin"},
        CBuildFailureCase{"every package name taken",
                          [](const CTempFolder& f) {
                            f.MakeFolder("temp5424");
                            // Together with the plain name this takes 32 names, .2 to .32
                            // included; the path reported is still the default one.
                            for (int n = 2; n <= 32; ++n) f.MakeFolder("temp5424." + std::to_string(n));
                          },
                          PACKAGE_CREATE_FAILED, "temp5424", nullptr},
        CBuildFailureCase{"no package name within the path limit", [](const CTempFolder&) {},
                          PACKAGE_CREATE_FAILED, "temp5424", nullptr, true},
        CBuildFailureCase{"image of 4 GiB", [](const CTempFolder& f) { Resize(f, "System1.bin", 1ull << 32); },
                          PACKAGE_CREATE_FAILED, "temp5424", nullptr},
        CBuildFailureCase{"body beyond 32 bits under the second name",
                          [](const CTempFolder& f) {
                            f.MakeFolder("temp5424");
                            // 4294967280 is a multiple of 4, so it needs no padding and fits its
                            // own length field. With the block's 8 bytes of fields, 14 bytes for
                            // the IPL block and 10 for the kernel block, the body comes to
                            // 4294967312, which is 16 beyond 2^32.
                            Resize(f, "System2.bin", 0xFFFFFFF0ull);
                          },
                          PACKAGE_CREATE_FAILED, "temp5424.2", nullptr}),
    [](const testing::TestParamInfo<CBuildFailureCase>& info) {
      std::string strName;
      // Test names may hold only letters, digits and underscores: "IPL image missing" becomes
      // IPL_image_missing. Names must stay unique after this, so two rows may not differ in
      // punctuation alone.
      for (const char* p = info.param.pszWhat; *p != '\0'; ++p) {
        strName += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return strName;
    });

}  // namespace
