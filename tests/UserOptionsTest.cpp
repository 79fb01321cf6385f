// The options a user reaches for, each as the sole argument: --help and -h,
// --version, and --list over the simulated bus.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "app/cli/Options.h"
#include "link/TerminalLink.h"
#include "sim/SimHidBus.h"
#include "support/ProcessRunner.h"
#include "support/SimUsbDevices.h"

namespace {

TEST(UserOptions, HelpAndVersionAnswerWithoutWaitingForEnter) {
  for (const char* pszOption : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(pszOption);
    CProcessSpec spec;
    spec.m_strBinary = BRIMLOAD_BINARY;
    spec.m_arguments = {pszOption};
    spec.m_bCloseStdin = false;  // Enter never comes: the program must not wait for it
    spec.m_nTimeoutMs = 10000;
    const CProcessResult result = RunProcess(spec);
    ASSERT_FALSE(result.m_bTimedOut) << result.Describe();
    EXPECT_EQ(result.m_nExitStatus, 0);
    EXPECT_EQ(result.m_strStderr, "");
    EXPECT_EQ(result.m_strStdout.find("Hit <Enter>"), std::string::npos) << result.m_strStdout;
    if (std::string(pszOption) == "--version") {
      EXPECT_EQ(result.m_strStdout, "brimload 2.01\n");
    } else {
      EXPECT_EQ(result.m_strStdout.rfind(" Brimload for KT-7R [Version 2.01]\n", 0), 0u);
      for (const char* pszNote : {"BRIMLOAD_COM<n>", "/dev/ttyS<n-1>", "70-kt7r.rules", "Exit status: 0 success"})
        EXPECT_NE(result.m_strStdout.find(pszNote), std::string::npos) << pszNote;
    }
  }
}

// Anything else alone keeps its old meaning: the usage text and the Enter wait.
TEST(UserOptions, OtherSoleArgumentsStillShowTheUsage) {
  CSimHidBus bus;
  int nStatus = -1;
  for (const char* pszArgument : {"fw.bin", "--helpme", "-H", "-list", "--LIST"}) {
    EXPECT_FALSE(RunOption(pszArgument, bus, nStatus)) << pszArgument;
  }
  EXPECT_EQ(nStatus, -1);
}

TEST(UserOptions, ListNamesEachTerminalWithTheTextThatChoosesIt) {
  CSimHidBus bus;
  ASSERT_TRUE(bus.PlugIn(OtherDeviceSpec("/dev/hidraw0", 0x046D, 0xC31C)));
  ASSERT_TRUE(bus.PlugIn(TerminalSpec("/dev/hidraw1", L"KT-7R", L"A0042")));
  ASSERT_TRUE(bus.PlugIn(TerminalSpec("/dev/hidraw2", L"KT-7R", L"B7")));
  int nStatus = -1;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(RunOption("--list", bus, nStatus));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "1  KT-7R-A0042  #A0042\n2  KT-7R-B7  #B7\n");
  EXPECT_EQ(nStatus, 0);
}

TEST(UserOptions, ListWithoutTerminalsSaysWhatWasSearchedAndFails) {
  CSimHidBus bus;
  ASSERT_TRUE(bus.PlugIn(OtherDeviceSpec("/dev/hidraw0", 0x046D, 0xC31C)));
  int nStatus = -1;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(RunOption("--list", bus, nStatus));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "brimload: no KT-7R terminal found on USB (vendor 0x1209, product 0x0001): check that one is plugged in "
            "and switched on\n");
  EXPECT_EQ(nStatus, 1);
}

// A terminal that is there but cannot be opened is named on standard error
// with why, not taken for none; those that open are listed as ever.
TEST(UserOptions, ListNamesATerminalThatCannotBeOpenedOnStandardError) {
  CSimHidDeviceSpec refusing = TerminalSpec("/dev/hidraw1", L"KT-7R", L"A0042");
  refusing.m_nOpenError = EACCES;
  for (bool bAnother : {false, true}) {
    SCOPED_TRACE(bAnother);
    CSimHidBus bus;
    ASSERT_TRUE(bus.PlugIn(refusing));
    if (bAnother) {
      ASSERT_TRUE(bus.PlugIn(TerminalSpec("/dev/hidraw2", L"KT-7R", L"B7")));
    }
    int nStatus = -1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(RunOption("--list", bus, nStatus));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), bAnother ? "1  KT-7R-B7  #B7\n" : "");
    const std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(strErr.rfind("brimload: a KT-7R terminal at /dev/hidraw1 cannot be opened: permission denied", 0), 0u)
        << strErr;
    EXPECT_EQ(strErr.find("no KT-7R terminal found"), std::string::npos) << strErr;
    EXPECT_EQ(nStatus, bAnother ? 0 : 1);
  }
}

// A terminal that a run holds for its upgrade is still listed.
TEST(UserOptions, ListShowsATerminalThatARunHolds) {
  CSimHidBus bus;
  ASSERT_TRUE(bus.PlugIn(TerminalSpec("/dev/hidraw1", L"KT-7R", L"A0042")));
  CTerminalLink run(bus);
  ASSERT_EQ(run.EnumerateTerminals(), 1);
  ASSERT_EQ(run.Open(PORT_USB, 1), 0);
  int nStatus = -1;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(RunOption("--list", bus, nStatus));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "1  KT-7R-A0042  #A0042\n");
  EXPECT_EQ(nStatus, 0);
  run.Close();
}

}  // namespace
