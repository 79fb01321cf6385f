// The firmware package byte for byte: header, blocks, the odd padding the
// terminal expects, the sums, and the builder's failures, which end the
// program (those run through the real binary).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/Globals.h"
#include "package/Package.h"
#include "support/ProcessRunner.h"
#include "support/TempFolder.h"

namespace {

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
    g_strKernelPath = m_folder.WriteFile("kernel.bin", kernel);
    return BuildFromFolder();
  }

  CBytes BuildFromFolder() {
    g_strFolder = m_folder.Path() + "/";
    const std::string strPackage = m_folder.PathOf("temp5424");
    EXPECT_LT(strPackage.size(), sizeof(g_szFileName));
    std::strncpy(g_szFileName, strPackage.c_str(), sizeof(g_szFileName) - 1);
    BuildPackage();
    return ReadWholeFile(strPackage);
  }

  CTempFolder m_folder;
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

TEST_F(PackageTest, PackageLeftByAFailedBuildIsWrittenAnew) {
  // A build that stops at the missing kernel leaves a package cut short, here
  // longer than the whole package will be.
  m_folder.WriteFile("System1.bin", Image(5000, 0x33));
  m_folder.WriteFile("System2.bin", CBytes{0x10, 0x20, 0x30, 0x40});
  CProcessSpec spec;
  spec.m_strBinary = BRIMLOAD_BINARY;
  spec.m_arguments = {"kernel.bin", "-COM3"};
  spec.m_strWorkingFolder = m_folder.Path();
  const CProcessResult failed = RunProcess(spec);
  ASSERT_EQ(failed.m_strStdout, "Kernel.bin is not exist\n") << failed.Describe();
  ASSERT_EQ(ReadWholeFile(m_folder.PathOf("temp5424")).size(), 12u + 5008u + 12u);

  const CBytes package = Build({0x01, 0x02, 0x03}, {0x10, 0x20, 0x30, 0x40}, {0xFF});
  ASSERT_EQ(package.size(), 48u);
  EXPECT_EQ(Le32At(package, 4), 36u);
  EXPECT_EQ(Le32At(package, 8), 854u);
}

// Failures: the builder prints one line and ends the program with status 1,
// without asking for Enter.
struct CBuilderFailureCase {
  const char* pszWhat;
  std::function<void(const CTempFolder&)> prepare;  // beside fw.bin, System1.bin and System2.bin
  std::string strExpectedStdout;
  std::optional<CBytes> expectedLeftOver;  // the package file left behind, when it is a file
};

void PrintTo(const CBuilderFailureCase& row, std::ostream* pOut) { *pOut << row.pszWhat; }

class PackageFailureTest : public testing::TestWithParam<CBuilderFailureCase> {
 protected:
  CTempFolder m_folder;
};

const CBytes HEADER_PLACE(12, 0);
const CBytes IPL_BLOCK = {0x06, 0, 0, 0, 0x06, 0, 0, 0, 0x01, 0x02, 0x03, 0, 0, 0};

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

  CProcessSpec spec;
  spec.m_strBinary = BRIMLOAD_BINARY;
  spec.m_arguments = {"fw.bin", "-COM3"};
  spec.m_strWorkingFolder = m_folder.Path();
  spec.m_bCloseStdin = false;  // a wait for Enter would never end
  spec.m_nTimeoutMs = 20000;
  const CProcessResult result = RunProcess(spec);
  EXPECT_FALSE(result.m_bTimedOut);
  EXPECT_EQ(result.m_strStdout, row.strExpectedStdout);
  EXPECT_EQ(result.m_nExitStatus, 1);
  if (row.expectedLeftOver) {
    EXPECT_EQ(ReadWholeFile(m_folder.PathOf("temp5424")), *row.expectedLeftOver);
  }
}

CBytes Concat(std::initializer_list<CBytes> parts) {
  CBytes all;
  for (const CBytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PackageFailureTest,
    testing::Values(
        CBuilderFailureCase{"package name taken by a folder",
                            [](const CTempFolder& folder) { folder.MakeFolder("temp5424"); }, "temp5424 create Fail\n",
                            std::nullopt},
        CBuilderFailureCase{"package on a full disk",
                            [](const CTempFolder& folder) {
                              std::filesystem::create_symlink("/dev/full", folder.PathOf("temp5424"));
                            },
                            "temp5424 create Fail\n", std::nullopt},
        CBuilderFailureCase{"package name leads to the firmware file itself",
                            [](const CTempFolder& folder) {
                              std::filesystem::create_symlink("fw.bin", folder.PathOf("temp5424"));
                            },
                            "temp5424 create Fail\n", CBytes{0xFF}},
        CBuilderFailureCase{"IPL image is a folder",
                            [](const CTempFolder& folder) {
                              std::filesystem::remove(folder.PathOf("System1.bin"));
                              folder.MakeFolder("System1.bin");
                            },
                            "IPL.bin is not exist\n", HEADER_PLACE},
        CBuilderFailureCase{"BOOT image is a folder",
                            [](const CTempFolder& folder) {
                              std::filesystem::remove(folder.PathOf("System2.bin"));
                              folder.MakeFolder("System2.bin");
                            },
                            "BOOT.bin is not exist\n", Concat({HEADER_PLACE, IPL_BLOCK})},
        CBuilderFailureCase{"kernel image is a folder",
                            [](const CTempFolder& folder) {
                              std::filesystem::remove(folder.PathOf("fw.bin"));
                              folder.MakeFolder("fw.bin");
                            },
                            "Kernel.bin is not exist\n", std::nullopt},
        CBuilderFailureCase{"image of 4 GiB", [](const CTempFolder& folder) { Resize(folder, "System1.bin", 1ull << 32); },
                            "temp5424 create Fail\n", HEADER_PLACE},
        CBuilderFailureCase{"padded length beyond 32 bits",
                            [](const CTempFolder& folder) { Resize(folder, "System1.bin", 0xFFFFFFFFull); },
                            "temp5424 create Fail\n", HEADER_PLACE},
        CBuilderFailureCase{"body beyond 32 bits",
                            // Fits its own length field, not the package's body length.
                            [](const CTempFolder& folder) { Resize(folder, "System2.bin", 0xFFFFFFF0ull); },
                            "temp5424 create Fail\n", Concat({HEADER_PLACE, IPL_BLOCK})}),
    [](const testing::TestParamInfo<CBuilderFailureCase>& info) {
      std::string strName;
      for (const char* p = info.param.pszWhat; *p != '\0'; ++p) {
        strName += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return strName;
    });

}  // namespace
