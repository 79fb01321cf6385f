// The firmware package byte for byte: header, blocks, the odd padding the
// terminal expects, the sums; the package file's mode and its removal; and the
// program's ending on a failed build, which leaves nothing behind (those run
// through the real binary).
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "package/Package.h"
#include "support/ProcessRunner.h"
#include "support/TempFolder.h"

namespace {

// The limit the program puts on package paths: its path buffers' 255 bytes.
constexpr size_t PACKAGE_PATH_LIMIT = 255;

using CBytes = std::vector<uint8_t>;

uint32_t Le32At(const CBytes& bytes, size_t nOffset) {
  return static_cast<uint32_t>(bytes[nOffset]) | static_cast<uint32_t>(bytes[nOffset + 1]) << 8 |
         static_cast<uint32_t>(bytes[nOffset + 2]) << 16 | static_cast<uint32_t>(bytes[nOffset + 3]) << 24;
}

// An image of nLength bytes whose values differ from byte to byte and from
// image to image.
CBytes Image(size_t nLength, uint8_t nSeed) {
  CBytes image(nLength);
  for (size_t i = 0; i < nLength; ++i) image[i] = static_cast<uint8_t>(nSeed + 37 * i);
  return image;
}

uint32_t SumOf(const CBytes& bytes, size_t nFrom = 0) {
  uint32_t nSum = 0;
  for (size_t i = nFrom; i < bytes.size(); ++i) nSum += bytes[i];
  return nSum;
}

class PackageTest : public testing::Test {
 protected:
  // Builds the package in the test's folder from the three images and
  // returns the file's bytes.
  CBytes Build(const CBytes& ipl, const CBytes& boot, const CBytes& kernel) {
    m_folder.WriteFile("System1.bin", ipl);
    m_folder.WriteFile("System2.bin", boot);
    m_strKernelPath = m_folder.WriteFile("kernel.bin", kernel);
    return BuildFromFolder();
  }

  // Builds, reads the package back and removes it.
  CBytes BuildFromFolder() {
    BuildInFolder();
    const CBytes package = ReadWholeFile(m_folder.PathOf("temp5424"));
    RemoveBuiltPackage();
    EXPECT_FALSE(m_folder.Exists("temp5424"));
    return package;
  }

  // Builds the package as the program would from the test's folder, under
  // its first name.
  void BuildInFolder() {
    const std::string strPackage = m_folder.PathOf("temp5424");
    const CPackageBuild build =
        BuildPackageFile(m_folder.Path() + "/", m_strKernelPath, strPackage, PACKAGE_PATH_LIMIT);
    EXPECT_EQ(build.m_eResult, PACKAGE_BUILT);
    EXPECT_EQ(build.m_strPackagePath, strPackage);
  }

  CTempFolder m_folder;
  std::string m_strKernelPath;
};

TEST_F(PackageTest, WorkedExampleIsByteExact) {
  const CBytes expected = {
      0x01, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x56, 0x03, 0x00, 0x00,  // 1, 36, 854
      0x06, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00,  // IPL
      0x04, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x00, 0x00, 0x10, 0x20, 0x30, 0x40,              // BOOT
      0x02, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00,                          // kernel
  };
  EXPECT_EQ(Build({0x01, 0x02, 0x03}, {0x10, 0x20, 0x30, 0x40}, {0xFF}), expected);
}

// The padding is the remainder of the length by 4 itself, not what would
// round the image up to a multiple of 4.
struct CPaddingCase {
  size_t nImageLength;
  size_t nPadding;
  uint32_t nPaddedLength;
  size_t nBlockSize;
};

void PrintTo(const CPaddingCase& row, std::ostream* pOut) { *pOut << "image of " << row.nImageLength << " bytes"; }

class PackagePaddingTest : public PackageTest, public testing::WithParamInterface<CPaddingCase> {};

TEST_P(PackagePaddingTest, BlocksHaveTheTabledLayout) {
  const CPaddingCase& row = GetParam();
  const CBytes images[3] = {Image(row.nImageLength, 0x11), Image(row.nImageLength, 0x52),
                            Image(row.nImageLength, 0xA3)};
  const CBytes package = Build(images[0], images[1], images[2]);

  ASSERT_EQ(package.size(), PACKAGE_HEADER_SIZE + 3 * row.nBlockSize);
  EXPECT_EQ(Le32At(package, 0), 1u);
  EXPECT_EQ(Le32At(package, 4), 3 * row.nBlockSize);
  EXPECT_EQ(Le32At(package, 8), SumOf(package, PACKAGE_HEADER_SIZE));
  for (size_t nBlock = 0; nBlock < 3; ++nBlock) {
    SCOPED_TRACE("block " + std::to_string(nBlock));
    const size_t nStart = PACKAGE_HEADER_SIZE + nBlock * row.nBlockSize;
    EXPECT_EQ(Le32At(package, nStart), row.nPaddedLength);
    EXPECT_EQ(Le32At(package, nStart + 4), SumOf(images[nBlock]));
    const auto imageBegin = package.begin() + static_cast<std::ptrdiff_t>(nStart + 8);
    EXPECT_EQ(CBytes(imageBegin, imageBegin + static_cast<std::ptrdiff_t>(row.nImageLength)), images[nBlock]);
    const auto paddingBegin = imageBegin + static_cast<std::ptrdiff_t>(row.nImageLength);
    EXPECT_EQ(CBytes(paddingBegin, paddingBegin + static_cast<std::ptrdiff_t>(row.nPadding)), CBytes(row.nPadding, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, PackagePaddingTest,
                         testing::Values(CPaddingCase{0, 0, 0, 8}, CPaddingCase{1, 1, 2, 10}, CPaddingCase{2, 2, 4, 12},
                                         CPaddingCase{3, 3, 6, 14}, CPaddingCase{4, 0, 4, 12},
                                         CPaddingCase{5, 1, 6, 14}, CPaddingCase{6, 2, 8, 16},
                                         CPaddingCase{7, 3, 10, 18}, CPaddingCase{8, 0, 8, 16},
                                         CPaddingCase{1023, 3, 1026, 1034}),
                         [](const testing::TestParamInfo<CPaddingCase>& info) {
                           return "Image" + std::to_string(info.param.nImageLength);
                         });

TEST_F(PackageTest, BodySumCountsTheBlockFields) {
  // The only nonzero byte of the body is the IPL block's padded length, 2.
  const CBytes expected = {
      0x01, 0, 0, 0, 0x1A, 0, 0, 0, 0x02, 0, 0, 0,  // 1, 26, 2
      0x02, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00,        // IPL: one zero byte, one padding byte
      0, 0, 0, 0, 0, 0, 0, 0,                       // BOOT: empty
      0, 0, 0, 0, 0, 0, 0, 0,                       // kernel: empty
  };
  EXPECT_EQ(Build({0x00}, {}, {}), expected);
}

TEST_F(PackageTest, EveryByteValueIsCopiedAndAddedUnsigned) {
  CBytes ipl(256), boot(257), kernel;
  for (int i = 0; i < 256; ++i) {
    ipl[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    boot[static_cast<size_t>(i)] = static_cast<uint8_t>(255 - i);
  }
  boot[256] = 0x80;
  for (int nRound = 0; nRound < 3; ++nRound) kernel.insert(kernel.end(), ipl.begin(), ipl.end());
  kernel.insert(kernel.end(), {0, 1, 2});

  const CBytes package = Build(ipl, boot, kernel);
  ASSERT_EQ(package.size(), 12u + 1312u);
  EXPECT_EQ(Le32At(package, 4), 1312u);
  EXPECT_EQ(Le32At(package, 8), 163985u);
  // IPL: 256 bytes, no padding.
  EXPECT_EQ(Le32At(package, 12), 256u);
  EXPECT_EQ(Le32At(package, 16), 32640u);
  EXPECT_EQ(CBytes(package.begin() + 20, package.begin() + 276), ipl);
  // BOOT: 257 bytes, one padding byte.
  EXPECT_EQ(Le32At(package, 276), 258u);
  EXPECT_EQ(Le32At(package, 280), 32768u);
  EXPECT_EQ(CBytes(package.begin() + 284, package.begin() + 541), boot);
  EXPECT_EQ(package[541], 0);
  // Kernel: 771 bytes, three padding bytes.
  EXPECT_EQ(Le32At(package, 542), 774u);
  EXPECT_EQ(Le32At(package, 546), 97923u);
  EXPECT_EQ(CBytes(package.begin() + 550, package.begin() + 1321), kernel);
  EXPECT_EQ(CBytes(package.begin() + 1321, package.end()), CBytes(3, 0));
}

TEST_F(PackageTest, SumsWrapModulo2To32) {
  // 16,843,010 bytes of 0xFF add up to 2^32 + 254.
  const CBytes kernel(16843010, 0xFF);
  const CBytes package = Build({}, {}, kernel);
  ASSERT_EQ(package.size(), 12u + 8u + 8u + 8u + 16843012u);
  EXPECT_EQ(Le32At(package, 4), 16843036u);
  EXPECT_EQ(Le32At(package, 8), 515u);
  EXPECT_EQ(Le32At(package, 28), 16843012u);
  EXPECT_EQ(Le32At(package, 32), 254u);
}

TEST_F(PackageTest, FailedBuildLeavesNothingAndAnEndedRunsPackageIsReplaced) {
  // A build that stops at the missing kernel removes what it wrote.
  m_folder.WriteFile("System1.bin", Image(5000, 0x33));
  m_folder.WriteFile("System2.bin", CBytes{0x10, 0x20, 0x30, 0x40});
  CProcessSpec spec;
  spec.m_strBinary = BRIMLOAD_BINARY;
  spec.m_arguments = {"kernel.bin", "-COM3"};
  spec.m_strWorkingFolder = m_folder.Path();
  const CProcessResult failed = RunProcess(spec);
  ASSERT_EQ(failed.m_strStdout, "Kernel.bin is not exist\n") << failed.Describe();
  EXPECT_FALSE(m_folder.Exists("temp5424"));

  // A package that a run which has ended left behind, longer than the new one.
  m_folder.WriteFile("temp5424", Image(6000, 0x44));
  const CBytes package = Build({0x01, 0x02, 0x03}, {0x10, 0x20, 0x30, 0x40}, {0xFF});
  ASSERT_EQ(package.size(), 48u);
  EXPECT_EQ(Le32At(package, 4), 36u);
  EXPECT_EQ(Le32At(package, 8), 854u);
}

TEST_F(PackageTest, PackageIsReadableAndWritableByItsOwnerOnly) {
  m_folder.WriteFile("System1.bin", CBytes{1});
  m_folder.WriteFile("System2.bin", CBytes{2});
  m_strKernelPath = m_folder.WriteFile("kernel.bin", CBytes{3});
  const mode_t nUmask = umask(022);
  BuildInFolder();
  umask(nUmask);
  struct stat status {};
  ASSERT_EQ(lstat(m_folder.PathOf("temp5424").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u) << std::oct << status.st_mode;
  RemoveBuiltPackage();
}

TEST_F(PackageTest, RemovalIsIdempotentAndMayComeFromAnotherThreadAtOnce) {
  m_folder.WriteFile("System1.bin", CBytes{1});
  m_folder.WriteFile("System2.bin", CBytes{2});
  m_strKernelPath = m_folder.WriteFile("kernel.bin", CBytes{3});
  for (int nRound = 0; nRound < 20; ++nRound) {
    BuildInFolder();
    ASSERT_TRUE(m_folder.Exists("temp5424"));
    std::thread other(RemoveBuiltPackage);
    RemoveBuiltPackage();
    other.join();
    EXPECT_FALSE(m_folder.Exists("temp5424"));
    RemoveBuiltPackage();
  }
  // With no package of its own, removal touches nothing.
  m_folder.WriteFile("temp5424", CBytes{9});
  RemoveBuiltPackage();
  EXPECT_TRUE(m_folder.Exists("temp5424"));
}

TEST_F(PackageTest, RemovalLeavesAFileThatTookThePackagesName) {
  m_folder.WriteFile("System1.bin", CBytes{1});
  m_folder.WriteFile("System2.bin", CBytes{2});
  m_strKernelPath = m_folder.WriteFile("kernel.bin", CBytes{3});
  BuildInFolder();
  m_folder.WriteFile("other", CBytes{7, 7});
  std::filesystem::rename(m_folder.PathOf("other"), m_folder.PathOf("temp5424"));
  RemoveBuiltPackage();
  EXPECT_EQ(ReadWholeFile(m_folder.PathOf("temp5424")), (CBytes{7, 7}));
}

// Makes every flock of the program fail with ENOLCK, as it does on an NFS
// mount whose lock service is not running: the kernel refuses the call
// (seccomp). Runs in the child before exec; the filter stays across it.
void DenyFlock() {
#if defined(__x86_64__)
  static sock_filter s_filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOLCK & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  static sock_fprog s_program = {static_cast<unsigned short>(sizeof s_filter / sizeof s_filter[0]), s_filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &s_program) != 0)
    _exit(126);
#else
  _exit(126);  // the filter above knows x86-64 system calls only
#endif
}

// Failures: the builder prints one line and ends the program with status 1,
// without asking for Enter, and leaves no package behind.
struct CBuilderFailureCase {
  const char* pszWhat;
  std::function<void(const CTempFolder&)> prepare;  // beside fw.bin, System1.bin and System2.bin
  std::string strExpectedStdout;
  std::string strShellSetUp;  // run by the shell that starts the program, when not empty
  void (*pfnBeforeExec)() = nullptr;  // run in the program's process before it starts
  std::string strExpectedStderrLine = "";  // a line standard error must hold, when not empty
};

void PrintTo(const CBuilderFailureCase& row, std::ostream* pOut) { *pOut << row.pszWhat; }

class PackageFailureTest : public testing::TestWithParam<CBuilderFailureCase> {
 protected:
  CTempFolder m_folder;
};

void Resize(const CTempFolder& folder, const char* pszName, uint64_t nLength) {
  // Sparse: the length is what counts, no data is written.
  folder.WriteFile(pszName, CBytes{});
  std::filesystem::resize_file(folder.PathOf(pszName), nLength);
}

TEST_P(PackageFailureTest, EndsTheProgramWithItsMessage) {
  const CBuilderFailureCase& row = GetParam();
  m_folder.WriteFile("fw.bin", CBytes{0xFF});
  m_folder.WriteFile("System1.bin", CBytes{0x01, 0x02, 0x03});
  m_folder.WriteFile("System2.bin", CBytes{0x10, 0x20, 0x30, 0x40});
  row.prepare(m_folder);
  const std::vector<std::string> namesBefore = m_folder.PackageNames();

  CProcessSpec spec;
  spec.m_strBinary = BRIMLOAD_BINARY;
  spec.m_arguments = {"fw.bin", "-COM3"};
  if (!row.strShellSetUp.empty()) {
    spec.m_arguments = {"-c", row.strShellSetUp + " exec \"$0\" fw.bin -COM3", BRIMLOAD_BINARY};
    spec.m_strBinary = "/bin/sh";
  }
  spec.m_strWorkingFolder = m_folder.Path();
  spec.m_bCloseStdin = false;  // a wait for Enter would never end
  spec.m_nTimeoutMs = 20000;
  spec.m_pfnBeforeExec = row.pfnBeforeExec;
  const CProcessResult result = RunProcess(spec);
  ASSERT_NE(result.m_nExitStatus, 126) << "the test could not prepare the program's process";
  EXPECT_FALSE(result.m_bTimedOut);
  if (!row.strExpectedStderrLine.empty()) {
    EXPECT_NE(result.m_strStderr.find(row.strExpectedStderrLine + "\n"), std::string::npos) << result.m_strStderr;
  }
  EXPECT_EQ(result.m_strStdout, row.strExpectedStdout) << result.m_strStderr;
  EXPECT_EQ(result.m_nExitStatus, 1);
  EXPECT_EQ(m_folder.PackageNames(), namesBefore);
  EXPECT_EQ(ReadWholeFile(m_folder.PathOf("fw.bin")), CBytes{0xFF});
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PackageFailureTest,
    testing::Values(
        CBuilderFailureCase{"every package name taken",
                            [](const CTempFolder& folder) {
                              folder.MakeFolder("temp5424");
                              for (int n = 2; n <= 32; ++n) folder.MakeFolder("temp5424." + std::to_string(n));
                            },
                            "temp5424 create Fail\n", ""},
        CBuilderFailureCase{"package on a full disk", [](const CTempFolder&) {},
                            "temp5424 create Fail\n", "ulimit -f 0; trap '' XFSZ;"},
        CBuilderFailureCase{"package that cannot be locked", [](const CTempFolder&) {}, "temp5424 create Fail\n",
                            "", DenyFlock,
                            std::string("brimload: cannot lock temp5424: ") + std::strerror(ENOLCK)},
        CBuilderFailureCase{"image of 4 GiB", [](const CTempFolder& folder) { Resize(folder, "System1.bin", 1ull << 32); },
                            "temp5424 create Fail\n", ""},
        CBuilderFailureCase{"padded length beyond 32 bits",
                            [](const CTempFolder& folder) { Resize(folder, "System1.bin", 0xFFFFFFFFull); },
                            "temp5424 create Fail\n", ""},
        CBuilderFailureCase{"body beyond 32 bits",
                            // Fits its own length field, not the package's body length.
                            [](const CTempFolder& folder) { Resize(folder, "System2.bin", 0xFFFFFFF0ull); },
                            "temp5424 create Fail\n", ""}),
    [](const testing::TestParamInfo<CBuilderFailureCase>& info) {
      std::string strName;
      for (const char* p = info.param.pszWhat; *p != '\0'; ++p) {
        strName += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return strName;
    });

}  // namespace
