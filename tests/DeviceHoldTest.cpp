// The claim a USB link keeps on its terminal's device node: an advisory lock
// through a descriptor of its own, on a real file here, against a second
// descriptor of this process and against a real second process.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/DeviceHold.h"
#include "platform/HidBus.h"
#include "support/ProcessRunner.h"
#include "support/TempFolder.h"

namespace {

constexpr char FLOCK_BINARY[] = "/usr/bin/flock";
// What flock(1) exits with when the lock is held (its -E option).
constexpr int FLOCK_HELD = 75;

class DeviceHoldTest : public testing::Test {
 protected:
  void SetUp() override { m_strPath = m_folder.WriteFile("hidraw7", std::string()); }

  // Whether flock(1), a process of its own, finds the file free.
  int OtherProcessTries() {
    CProcessSpec spec;
    spec.m_strBinary = FLOCK_BINARY;
    spec.m_arguments = {"-n", "-E", std::to_string(FLOCK_HELD), m_strPath, "true"};
    spec.m_nTimeoutMs = 10000;
    return RunProcess(spec).m_nExitStatus;
  }

  CTempFolder m_folder;
  std::string m_strPath;
};

TEST_F(DeviceHoldTest, SecondClaimIsRefusedUntilTheFirstIsGiven) {
  CDeviceOpenError error;
  std::unique_ptr<CDeviceHold> pFirst = HoldDeviceExclusive(m_strPath, error);
  ASSERT_TRUE(pFirst) << error.m_strText;
  // Through the system bus too, which is what a link uses.
  EXPECT_EQ(SystemHidBus().HoldExclusive(m_strPath, error), nullptr);
  EXPECT_EQ(error.m_nError, EBUSY);
  error = {};
  EXPECT_EQ(HoldDeviceExclusive(m_strPath, error), nullptr);
  EXPECT_EQ(error.m_nError, EBUSY);

  pFirst.reset();
  std::unique_ptr<CDeviceHold> pSecond = SystemHidBus().HoldExclusive(m_strPath, error);
  EXPECT_TRUE(pSecond) << error.m_strText;
}

TEST_F(DeviceHoldTest, PathThatIsNotThereSaysSo) {
  CDeviceOpenError error;
  EXPECT_EQ(HoldDeviceExclusive(m_folder.PathOf("hidraw8"), error), nullptr);
  EXPECT_EQ(error.m_nError, ENOENT);
}

TEST_F(DeviceHoldTest, ClaimKeepsOutAnotherProcess) {
  CDeviceOpenError error;
  std::unique_ptr<CDeviceHold> pHold = HoldDeviceExclusive(m_strPath, error);
  ASSERT_TRUE(pHold) << error.m_strText;
  EXPECT_EQ(OtherProcessTries(), FLOCK_HELD);
  pHold.reset();
  EXPECT_EQ(OtherProcessTries(), 0);
}

TEST_F(DeviceHoldTest, ClaimOfAnotherProcessIsRefused) {
  // flock(1) holds the file while its command waits for the end of its input.
  CChildProcess other;
  CProcessSpec spec;
  spec.m_strBinary = FLOCK_BINARY;
  spec.m_arguments = {"-n", m_strPath, "-c", "echo held; read line; exit 0"};
  spec.m_bCloseStdin = false;
  ASSERT_TRUE(other.Start(spec));
  ASSERT_TRUE(other.WaitForStdout("held\n", 10000)) << other.Stderr();

  CDeviceOpenError error;
  EXPECT_EQ(HoldDeviceExclusive(m_strPath, error), nullptr);
  EXPECT_EQ(error.m_nError, EBUSY);

  other.CloseStdin();
  const CProcessResult result = other.Wait(10000);
  EXPECT_EQ(result.m_nExitStatus, 0) << result.Describe();
  EXPECT_TRUE(HoldDeviceExclusive(m_strPath, error)) << error.m_strText;
}

}  // namespace
