// The serial driver's low-latency flag: set at open where the driver has the
// setting, put back at close, and left alone where it has not. Drivers with
// the setting are USB-serial adapters and UARTs, so they are played by a
// table; a real pseudo-terminal and a real closed descriptor show the rest.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/SerialPort.h"
#include "platform/posix/PseudoTerminal.h"
#include "platform/posix/SerialLowLatency.h"

namespace {

// A driver's serial settings as TIOCGSERIAL and TIOCSSERIAL see them.
struct CDriverSettings {
  serial_struct m_settings{};
  int m_nGetError = 0;  // errno of every read, 0 when reads succeed
  int m_nSetError = 0;  // errno of every write, 0 when writes succeed
  int m_nWrites = 0;    // writes tried, refused ones included

  FSerialSettingsIo Get() {
    return [this](serial_struct& settings) {
      if (m_nGetError != 0) {
        errno = m_nGetError;
        return -1;
      }
      settings = m_settings;
      return 0;
    };
  }
  FSerialSettingsIo Set() {
    return [this](serial_struct& settings) {
      ++m_nWrites;
      if (m_nSetError != 0) {
        errno = m_nSetError;
        return -1;
      }
      m_settings = settings;
      return 0;
    };
  }
};

// Flags a driver may hold besides ours; they must come through untouched.
constexpr int OTHER_FLAGS = ASYNC_SPD_HI | ASYNC_SKIP_TEST;

FSerialSettingsIo RealIo(int nFd, unsigned long nRequest) {
  return [nFd, nRequest](serial_struct& settings) { return ioctl(nFd, nRequest, &settings); };
}

struct CLowLatencyCase {
  const char* pszName;
  int nFlags;         // the driver's flags before the port is opened
  int nGetError;      // errno of the driver's reads
  int nSetError;      // errno of the driver's writes
  ELowLatency eResult;
  int nFlagsOpen;     // the driver's flags while the port is open
  int nWrites;        // writes tried at open
};

const CLowLatencyCase LOW_LATENCY_CASES[] = {
    {"FlagClear", OTHER_FLAGS, 0, 0, LOW_LATENCY_SET, OTHER_FLAGS | ASYNC_LOW_LATENCY, 1},
    {"FlagClearNoOthers", 0, 0, 0, LOW_LATENCY_SET, ASYNC_LOW_LATENCY, 1},
    {"FlagAlreadyOn", OTHER_FLAGS | ASYNC_LOW_LATENCY, 0, 0, LOW_LATENCY_ALREADY, OTHER_FLAGS | ASYNC_LOW_LATENCY, 0},
    {"NotATerminalDriver", OTHER_FLAGS, ENOTTY, 0, LOW_LATENCY_UNSUPPORTED, OTHER_FLAGS, 0},
    {"ReadRefusedAsInvalid", OTHER_FLAGS, EINVAL, 0, LOW_LATENCY_UNSUPPORTED, OTHER_FLAGS, 0},
    {"WriteRefusedAsInvalid", OTHER_FLAGS, 0, EINVAL, LOW_LATENCY_UNSUPPORTED, OTHER_FLAGS, 1},
    {"WriteNotSupported", OTHER_FLAGS, 0, ENOTTY, LOW_LATENCY_UNSUPPORTED, OTHER_FLAGS, 1},
    {"ReadFailsOtherwise", OTHER_FLAGS, EIO, 0, LOW_LATENCY_FAILED, OTHER_FLAGS, 0},
    {"WriteNotPermitted", OTHER_FLAGS, 0, EPERM, LOW_LATENCY_FAILED, OTHER_FLAGS, 1},
};

void PrintTo(const CLowLatencyCase& test, std::ostream* pStream) { *pStream << test.pszName; }

class LowLatencyAtOpen : public testing::TestWithParam<CLowLatencyCase> {};

TEST_P(LowLatencyAtOpen, SetOnlyWhereTheDriverHasItAndPutBackAtClose) {
  const CLowLatencyCase& test = GetParam();
  CDriverSettings driver;
  driver.m_settings.flags = test.nFlags;
  driver.m_settings.baud_base = 24000000;
  driver.m_nGetError = test.nGetError;
  driver.m_nSetError = test.nSetError;

  errno = 0;
  const ELowLatency eResult = SetSerialLowLatency(driver.Get(), driver.Set());
  const int nError = errno;
  EXPECT_EQ(eResult, test.eResult);
  EXPECT_EQ(driver.m_settings.flags, test.nFlagsOpen);
  EXPECT_EQ(driver.m_settings.baud_base, 24000000);  // the rest of the settings is written back as read
  EXPECT_EQ(driver.m_nWrites, test.nWrites);
  if (eResult == LOW_LATENCY_FAILED) {
    EXPECT_EQ(nError, test.nGetError != 0 ? test.nGetError : test.nSetError);
  }

  // Only what Open set is put back at close.
  if (eResult == LOW_LATENCY_SET) {
    RestoreSerialLowLatency(driver.Get(), driver.Set());
    EXPECT_EQ(driver.m_settings.flags, test.nFlags);
    EXPECT_EQ(driver.m_nWrites, test.nWrites + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, LowLatencyAtOpen, testing::ValuesIn(LOW_LATENCY_CASES),
                         [](const testing::TestParamInfo<CLowLatencyCase>& info) { return info.param.pszName; });

TEST(LowLatencyAtClose, ClearsOnlyItsFlagAndGivesUpOnAPortThatWentAway) {
  CDriverSettings driver;
  driver.m_settings.flags = OTHER_FLAGS;
  ASSERT_EQ(SetSerialLowLatency(driver.Get(), driver.Set()), LOW_LATENCY_SET);

  // Changed by someone else while the port was open: kept.
  driver.m_settings.flags |= ASYNC_SPD_VHI;
  RestoreSerialLowLatency(driver.Get(), driver.Set());
  EXPECT_EQ(driver.m_settings.flags, OTHER_FLAGS | ASYNC_SPD_VHI);

  // An adapter unplugged while open answers EIO: nothing is written.
  driver.m_settings.flags |= ASYNC_LOW_LATENCY;
  driver.m_nGetError = EIO;
  const int nWrites = driver.m_nWrites;
  RestoreSerialLowLatency(driver.Get(), driver.Set());
  EXPECT_EQ(driver.m_nWrites, nWrites);
}

TEST(LowLatencyRealPorts, PseudoTerminalHasNoSuchSettingAndOpensQuietly) {
  CPseudoTerminal pty;
  ASSERT_TRUE(pty.Create()) << std::strerror(errno);
  const int nFd = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(nFd, 0) << std::strerror(errno);
  EXPECT_EQ(SetSerialLowLatency(RealIo(nFd, TIOCGSERIAL), RealIo(nFd, TIOCSSERIAL)), LOW_LATENCY_UNSUPPORTED);
  close(nFd);

  testing::internal::CaptureStderr();
  std::string strReason;
  std::unique_ptr<CSerialPort> pPort = CSerialPort::Open(pty.SlavePath(), strReason);
  const std::string strStderr = testing::internal::GetCapturedStderr();
  ASSERT_NE(pPort, nullptr) << strReason;
  EXPECT_EQ(strStderr, "");
  EXPECT_TRUE(pPort->ConfigureLine(115200));
}

TEST(LowLatencyRealPorts, ClosedDescriptorIsAFailureNotAMissingSetting) {
  CPseudoTerminal pty;
  ASSERT_TRUE(pty.Create()) << std::strerror(errno);
  const int nFd = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(nFd, 0) << std::strerror(errno);
  ASSERT_EQ(close(nFd), 0);
  errno = 0;
  EXPECT_EQ(SetSerialLowLatency(RealIo(nFd, TIOCGSERIAL), RealIo(nFd, TIOCSSERIAL)), LOW_LATENCY_FAILED);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
