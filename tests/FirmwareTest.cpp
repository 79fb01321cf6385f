// What a run sends, read once: the bytes of the file (or of the package built
// from it), their SHA-256, and each image as the package joined it, even when
// an image file changes after the build; a firmware that cannot be read gives
// nothing, with the reason naming the file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/cli/CommandLine.h"
#include "app/cli/RunPlan.h"
#include "app/firmware/Firmware.h"
#include "app/stop/RunStop.h"
#include "package/PackageFile.h"
#include "support/ExpectedPackage.h"
#include "support/ReferenceSha256.h"
#include "support/TempFolder.h"

namespace {

std::vector<uint8_t> Bytes(size_t nLength, uint8_t nSeed) {
  std::vector<uint8_t> bytes(nLength);
  for (size_t i = 0; i < nLength; ++i) bytes[i] = static_cast<uint8_t>(i * nSeed + i / 253);
  return bytes;
}

class FirmwareTest : public testing::Test {
 protected:
  void TearDown() override { RemoveBuiltPackage(); }

  // The plan the command line makes of `FILE -USB`.
  bool Plan(const std::string& strFirmware) {
    std::string strFile = strFirmware, strPort = "-USB", strName = "brimload";
    char* argv[] = {strName.data(), strFile.data(), strPort.data()};
    testing::internal::CaptureStderr();
    const int nStatus = ParseArguments(3, argv, m_plan, m_stop);
    testing::internal::GetCapturedStderr();
    return nStatus == 0;
  }

  CTempFolder m_folder;
  CRunPlan m_plan;
  CRunStop m_stop;
};

TEST_F(FirmwareTest, PackageImagesAreDigestedAsJoinedEvenWhenAnImageChangesAfterTheBuild) {
  const std::vector<uint8_t> ipl = Bytes(700, 3), boot = Bytes(1500, 5), kernel = Bytes(5000, 7);
  const std::string strIpl = m_folder.WriteFile("System1.bin", ipl);
  const std::string strBoot = m_folder.WriteFile("System2.bin", boot);
  const std::string strKernel = m_folder.WriteFile("fw.bin", kernel);
  ASSERT_TRUE(Plan(strKernel));
  ASSERT_TRUE(m_plan.m_bPackage);
  // Rewritten between the build and the read, longer than before.
  m_folder.WriteFile("System1.bin", Bytes(900, 11));

  std::string strReason;
  const std::shared_ptr<const CFirmware> pFirmware = ReadFirmware(m_plan, true, strReason);
  ASSERT_NE(pFirmware, nullptr) << strReason;
  EXPECT_EQ(strReason, "");
  const std::vector<uint8_t> package = ExpectedPackage({ipl, boot, kernel});
  EXPECT_TRUE(pFirmware->m_bPackage);
  EXPECT_EQ(pFirmware->m_strTyped, strKernel);
  EXPECT_EQ(pFirmware->m_strSendPath, m_plan.m_strSendPath);
  EXPECT_EQ(pFirmware->m_abBytes, package);
  EXPECT_EQ(pFirmware->m_strSha256, ReferenceSha256(package));
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> expected = {
      {strIpl, ipl}, {strBoot, boot}, {strKernel, kernel}};
  ASSERT_EQ(pFirmware->m_images.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(pFirmware->m_images[i].m_strName, expected[i].first) << i;
    EXPECT_EQ(pFirmware->m_images[i].m_nSize, expected[i].second.size()) << i;
    EXPECT_EQ(pFirmware->m_images[i].m_strSha256, ReferenceSha256(expected[i].second)) << i;
  }
}

TEST_F(FirmwareTest, PlainFirmwareIsReadWholeWithoutImages) {
  const std::vector<uint8_t> firmware = Bytes(3000, 13);
  const std::string strFirmware = m_folder.WriteFile("fw.bin", firmware);
  ASSERT_TRUE(Plan(strFirmware));
  ASSERT_FALSE(m_plan.m_bPackage);
  std::string strReason;
  const std::shared_ptr<const CFirmware> pFirmware = ReadFirmware(m_plan, true, strReason);
  ASSERT_NE(pFirmware, nullptr) << strReason;
  EXPECT_EQ(pFirmware->m_abBytes, firmware);
  EXPECT_EQ(pFirmware->m_strSha256, ReferenceSha256(firmware));
  EXPECT_TRUE(pFirmware->m_images.empty());
  // Without digests the bytes alone.
  const std::shared_ptr<const CFirmware> pBare = ReadFirmware(m_plan, false, strReason);
  ASSERT_NE(pBare, nullptr) << strReason;
  EXPECT_EQ(pBare->m_abBytes, firmware);
  EXPECT_EQ(pBare->m_strSha256, "");
}

// A folder in the firmware's place, or a file gone since the command line
// was checked: nothing to send, and the reason names the file.
TEST_F(FirmwareTest, UnreadableFirmwareGivesNothingAndNamesTheFile) {
  for (const std::string& strPath : {m_folder.MakeFolder("fwdir"), m_folder.PathOf("gone.bin")}) {
    m_plan.m_strFirmware = strPath;
    m_plan.m_strSendPath = strPath;
    std::string strReason;
    testing::internal::CaptureStderr();
    const std::shared_ptr<const CFirmware> pFirmware = ReadFirmware(m_plan, true, strReason);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(pFirmware, nullptr) << strPath;
    EXPECT_NE(strReason.find(strPath), std::string::npos) << strReason;
  }
}

}  // namespace
