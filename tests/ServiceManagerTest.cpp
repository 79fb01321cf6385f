// The real brimload station started as its systemd unit starts it, with this
// test as the service manager: no terminal, standard input /dev/null, a
// notification socket of the test's own (NOTIFY_SOCKET) and a short watchdog,
// on kt7r-sim's simulated USB bus through the test stand-ins of hidapi and
// libudev. What the station tells (ready, alive, its counts, stopping) and
// the priority its failure lines carry where standard error is the journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ProcessRunner.h"
#include "support/TempFolder.h"

namespace {

constexpr int EVENT_WAIT_MS = 30000;
// The watchdog's time-out the test asks for: the station tells it every 200 ms.
constexpr const char* WATCHDOG_USEC = "400000";

size_t Occurrences(const std::string& strText, const std::string& strPart) {
  size_t nCount = 0;
  for (size_t n = 0; (n = strText.find(strPart, n)) != std::string::npos; n += strPart.size()) ++nCount;
  return nCount;
}

// The service manager's side of NOTIFY_SOCKET: a datagram socket bound at a
// path, each datagram one notification ("READY=1", "STATUS=...").
class CNotifySocket {
 public:
  static constexpr char FILLER[] = "FILLER";

  explicit CNotifySocket(const std::string& strPath) : m_strPath(strPath) {
    m_nFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_nFd < 0 || strPath.size() >= sizeof(sockaddr_un::sun_path)) return;
    const sockaddr_un address = Address();
    m_bBound = bind(m_nFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~CNotifySocket() {
    if (m_nFd >= 0) close(m_nFd);
    unlink(m_strPath.c_str());
  }
  CNotifySocket(const CNotifySocket&) = delete;
  CNotifySocket& operator=(const CNotifySocket&) = delete;

  bool IsBound() const { return m_bBound; }
  // Fills the socket's queue with notifications of the test's own (FILLER)
  // until not one more fits: a process's next notification then waits in
  // its send until the queue is read (WaitFor, Collect).
  bool Fill() {
    const int nFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nFd < 0) return false;
    const sockaddr_un address = Address();
    size_t nSent = 0;
    while (sendto(nFd, FILLER, sizeof FILLER - 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address) >= 0)
      ++nSent;
    const bool bFull = errno == EAGAIN && nSent > 0;
    close(nFd);
    return bFull;
  }
  // Receives until a notification holds strText (true) or nTimeoutMs pass.
  bool WaitFor(const std::string& strText, int nTimeoutMs) {
    for (size_t n = m_nLooked; n < m_received.size(); ++n)
      if (m_received[n].find(strText) != std::string::npos) return Found(n);
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (Receive(tEnd)) {
      if (m_received.back().find(strText) != std::string::npos) return Found(m_received.size() - 1);
    }
    return false;
  }
  // Receives whatever comes within nMs.
  void Collect(int nMs) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    while (Receive(tEnd)) {
    }
  }
  const std::vector<std::string>& Received() const { return m_received; }
  // The notifications after the one WaitFor found last.
  std::vector<std::string> Since(size_t nFrom) const {
    return std::vector<std::string>(m_received.begin() + static_cast<std::ptrdiff_t>(nFrom), m_received.end());
  }
  // The time between each notification strExact and the next, as they arrived.
  std::vector<std::chrono::milliseconds> Gaps(const std::string& strExact) const {
    std::vector<std::chrono::milliseconds> gaps;
    std::optional<std::chrono::steady_clock::time_point> tLast;
    for (size_t n = 0; n < m_received.size(); ++n) {
      if (m_received[n] != strExact) continue;
      if (tLast) gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(m_arrived[n] - *tLast));
      tLast = m_arrived[n];
    }
    return gaps;
  }
  size_t Count(const std::string& strExact) const {
    size_t nCount = 0;
    for (const std::string& strMessage : m_received) nCount += strMessage == strExact ? 1 : 0;
    return nCount;
  }
  std::string All() const {
    std::string strAll;
    for (const std::string& strMessage : m_received) strAll += strMessage + "\n";
    return strAll;
  }

 private:
  bool Found(size_t n) {
    m_nLooked = n + 1;
    return true;
  }
  bool Receive(std::chrono::steady_clock::time_point tEnd) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now());
    if (left.count() <= 0 || m_nFd < 0) return false;
    pollfd entry{m_nFd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    char acBuffer[4096];
    const ssize_t nRead = recv(m_nFd, acBuffer, sizeof acBuffer, 0);
    if (nRead < 0) return false;
    m_received.emplace_back(acBuffer, static_cast<size_t>(nRead));
    m_arrived.push_back(std::chrono::steady_clock::now());
    return true;
  }
  sockaddr_un Address() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    m_strPath.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
  }

  std::string m_strPath;
  int m_nFd = -1;
  bool m_bBound = false;
  std::vector<std::string> m_received;
  std::vector<std::chrono::steady_clock::time_point> m_arrived;  // of each received
  size_t m_nLooked = 0;
};

// As systemd starts a service: standard input /dev/null. Runs in the child
// between fork and exec: async-signal-safe calls only.
void StandardInputFromDevNull() {
  const int nFd = open("/dev/null", O_RDONLY);
  if (nFd > 0) {
    dup2(nFd, 0);
    close(nFd);
  }
}

// "DEVICE:INODE" of a descriptor, as systemd puts it in JOURNAL_STREAM.
std::string StreamId(int nFd) {
  struct stat status {};
  if (fstat(nFd, &status) != 0) return "0:0";
  return std::to_string(static_cast<uintmax_t>(status.st_dev)) + ":" +
         std::to_string(static_cast<uintmax_t>(status.st_ino));
}

class ServiceManager : public testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> firmware(3000);
    for (size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<uint8_t>(i * 7 + i / 251);
    m_folder.WriteFile("fw.bin", firmware);
  }
  // The simulated bus: A is upgraded, B refuses the firmware, and the
  // terminals after them are there as given.
  void StartBus(const std::string& strTerminals = "A,B", std::vector<std::string> more = {}) {
    CProcessSpec spec;
    spec.m_strBinary = KT7R_SIM_BINARY;
    m_strBus = m_folder.PathOf("bus");
    spec.m_arguments = {"--usb-bus", m_strBus, "--out", m_folder.MakeFolder("received"), "--usb", strTerminals};
    spec.m_arguments.insert(spec.m_arguments.end(), more.begin(), more.end());
    spec.m_arguments.insert(spec.m_arguments.end(), {"--for", "B", "--refuse-header"});
    spec.m_bCloseStdin = false;
    std::string strError;
    ASSERT_TRUE(m_sim.Start(spec, &strError)) << strError;
    ASSERT_TRUE(m_sim.WaitForStdout("kt7r-sim: ready on " + m_strBus + "\n", 10000)) << m_sim.Stderr();
  }
  void TearDown() override {
    if (m_sim.Pid() > 0) kill(m_sim.Pid(), SIGTERM);
    m_sim.Wait(10000);
  }

  // The station as the unit starts it, with the environment the manager gives.
  std::unique_ptr<CChildProcess> StartStation(std::vector<std::string> environment, int nStderrFd = -1) {
    CProcessSpec spec;
    spec.m_strBinary = BRIMLOAD_BINARY;
    spec.m_arguments = {"--watch",
                        "--log",
                        m_folder.PathOf("station.log"),
                        "--serve",
                        "127.0.0.1:0",
                        "--finish-within",
                        "60",
                        "--",
                        m_folder.PathOf("fw.bin"),
                        "-USB"};
    spec.m_strWorkingFolder = m_folder.Path();
    spec.m_environment = {"KT7R_SIM_BUS=" + m_strBus, std::string("LD_LIBRARY_PATH=") + BRIMLOAD_STANDIN_DIR};
    spec.m_environment.insert(spec.m_environment.end(), environment.begin(), environment.end());
    spec.m_pfnBeforeExec = StandardInputFromDevNull;
    spec.m_nStderrFd = nStderrFd;
    auto pStation = std::make_unique<CChildProcess>();
    std::string strError;
    EXPECT_TRUE(pStation->Start(spec, &strError)) << strError;
    return pStation;
  }

  CTempFolder m_folder;
  std::string m_strBus;
  CChildProcess m_sim;
};

TEST_F(ServiceManager, TellsReadyAliveCountsAndStopping) {
  ASSERT_NO_FATAL_FAILURE(StartBus());
  CNotifySocket notify(m_folder.PathOf("notify"));
  ASSERT_TRUE(notify.IsBound());
  std::unique_ptr<CChildProcess> pStation =
      StartStation({"NOTIFY_SOCKET=" + m_folder.PathOf("notify"), std::string("WATCHDOG_USEC=") + WATCHDOG_USEC});
  ASSERT_TRUE(notify.WaitFor("READY=1", EVENT_WAIT_MS)) << notify.All() << pStation->Stderr();
  // Ready once the page is bound and the bus listed, before anything else is told.
  EXPECT_EQ(notify.Received().front(), "READY=1") << notify.All();
  EXPECT_TRUE(pStation->WaitForStderr("brimload: station page: http://127.0.0.1:", EVENT_WAIT_MS))
      << pStation->Stderr();
  ASSERT_TRUE(notify.WaitFor("STATUS=0 under way, 1 upgraded, 1 failed", EVENT_WAIT_MS))
      << notify.All() << pStation->Stderr();
  EXPECT_EQ(notify.Count("READY=1"), 1u) << notify.All();

  // Idle, the station's loop still tells the watchdog: at 200 ms, 1.2 s
  // hold at least 3 (a lower bound, not a timing figure).
  const size_t nAliveBefore = notify.Count("WATCHDOG=1");
  notify.Collect(1200);
  EXPECT_GE(notify.Count("WATCHDOG=1") - nAliveBefore, 3u) << notify.All();
  EXPECT_EQ(notify.Count("STOPPING=1"), 0u) << notify.All();

  kill(pStation->Pid(), SIGTERM);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", EVENT_WAIT_MS)) << notify.All();
  const CProcessResult result = pStation->Wait(EVENT_WAIT_MS);
  // B's last attempt failed.
  EXPECT_EQ(result.m_nExitStatus, 1) << result.Describe();
  notify.Collect(100);
  EXPECT_EQ(notify.Count("STOPPING=1"), 1u) << notify.All();
  // Each status line told once, when it changed.
  EXPECT_EQ(notify.Count("STATUS=0 under way, 1 upgraded, 1 failed"), 1u) << notify.All();
}

// The watchdog is told at half its time-out, so that a beat a little late
// still comes in time. Asked for 1 s, every gap between two beats stays
// under 750 ms (at the whole time-out each would be 1 s; the rest is room
// for a loaded machine) and above 250 ms (no flood of the manager), from
// READY on, through the upgrades and then idle.
TEST_F(ServiceManager, WatchdogToldAtHalfItsTimeOut) {
  using namespace std::chrono_literals;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  CNotifySocket notify(m_folder.PathOf("notify"));
  ASSERT_TRUE(notify.IsBound());
  std::unique_ptr<CChildProcess> pStation =
      StartStation({"NOTIFY_SOCKET=" + m_folder.PathOf("notify"), "WATCHDOG_USEC=1000000"});
  ASSERT_TRUE(notify.WaitFor("READY=1", EVENT_WAIT_MS)) << notify.All() << pStation->Stderr();
  notify.Collect(4000);
  const std::vector<std::chrono::milliseconds> gaps = notify.Gaps("WATCHDOG=1");
  EXPECT_GE(gaps.size(), 3u) << notify.All();
  for (const std::chrono::milliseconds gap : gaps) {
    EXPECT_LT(gap, 750ms) << gap.count() << " ms between two beats";
    EXPECT_GT(gap, 250ms) << gap.count() << " ms between two beats";
  }
  kill(pStation->Pid(), SIGTERM);
  // B's last attempt failed.
  EXPECT_EQ(pStation->Wait(EVENT_WAIT_MS).m_nExitStatus, 1);
}

// Ready means the bus was listed: the terminals plugged in before the start
// are the station's before its manager hears it is ready. The test's
// notification socket is full until the station has said it took them, so
// that its first notification holds it in its send: a READY sent before the
// listing would keep it from ever taking them.
TEST_F(ServiceManager, ReadyOnlyOnceTheTerminalsPresentAreTaken) {
  ASSERT_NO_FATAL_FAILURE(StartBus());
  CNotifySocket notify(m_folder.PathOf("notify"));
  ASSERT_TRUE(notify.IsBound());
  ASSERT_TRUE(notify.Fill());
  std::unique_ptr<CChildProcess> pStation = StartStation({"NOTIFY_SOCKET=" + m_folder.PathOf("notify")});
  for (const char* pszSerial : {"A", "B"})
    ASSERT_TRUE(pStation->WaitForStdout(std::string("Plugged in: KT-7R-") + pszSerial + " at ", EVENT_WAIT_MS))
        << pStation->Stdout() << pStation->Stderr();
  ASSERT_TRUE(notify.WaitFor("READY=1", EVENT_WAIT_MS)) << notify.All() << pStation->Stderr();
  // Its first notification.
  const std::vector<std::string>& received = notify.Received();
  const auto itFirst = std::find_if(received.begin(), received.end(),
                                    [](const std::string& strMessage) { return strMessage != CNotifySocket::FILLER; });
  EXPECT_EQ(*itFirst, "READY=1") << notify.All();
  kill(pStation->Pid(), SIGTERM);
  // B's last attempt failed.
  EXPECT_EQ(pStation->Wait(EVENT_WAIT_MS).m_nExitStatus, 1);
}

// The watchdog is told only when the manager asks it of this process:
// WATCHDOG_PID of another process (the manager's own, say) asks nothing.
TEST_F(ServiceManager, WatchdogOnlyForThisProcess) {
  struct CCase {
    const char* pszWatchdogPid;  // nullptr: unset
    bool bAlive;
  };
  ASSERT_NO_FATAL_FAILURE(StartBus());
  for (const CCase& c : {CCase{nullptr, true}, CCase{"1", false}}) {
    SCOPED_TRACE(c.pszWatchdogPid == nullptr ? "WATCHDOG_PID unset" : "WATCHDOG_PID of another process");
    CNotifySocket notify(m_folder.PathOf("notify"));
    ASSERT_TRUE(notify.IsBound());
    std::vector<std::string> environment = {"NOTIFY_SOCKET=" + m_folder.PathOf("notify"),
                                            std::string("WATCHDOG_USEC=") + WATCHDOG_USEC};
    if (c.pszWatchdogPid != nullptr) environment.push_back(std::string("WATCHDOG_PID=") + c.pszWatchdogPid);
    std::unique_ptr<CChildProcess> pStation = StartStation(environment);
    ASSERT_TRUE(notify.WaitFor("READY=1", EVENT_WAIT_MS)) << notify.All() << pStation->Stderr();
    notify.Collect(1000);
    if (c.bAlive)
      EXPECT_GE(notify.Count("WATCHDOG=1"), 3u) << notify.All();
    else
      EXPECT_EQ(notify.Count("WATCHDOG=1"), 0u) << notify.All();
    kill(pStation->Pid(), SIGTERM);
    EXPECT_TRUE(notify.WaitFor("STOPPING=1", EVENT_WAIT_MS)) << notify.All();
    pStation->Wait(EVENT_WAIT_MS);
  }
}

// Where standard error is the journal (JOURNAL_STREAM names its device and
// inode) the lines of a failed terminal begin with the error priority <3>
// (B refused the firmware, C could not be opened), and no other line does;
// elsewhere no line carries a priority.
TEST_F(ServiceManager, FailureLinesCarryTheErrorPriorityOnlyOnTheJournal) {
  ASSERT_NO_FATAL_FAILURE(StartBus("A,B,C", {"--refuse-open", "C:EACCES"}));
  for (const bool bJournal : {true, false}) {
    SCOPED_TRACE(bJournal ? "standard error is the journal" : "JOURNAL_STREAM names another stream");
    const std::string strErrPath = m_folder.PathOf(bJournal ? "journal.err" : "plain.err");
    const int nErrFd = open(strErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(nErrFd, 0);
    const int nOtherFd = open(m_folder.PathOf("other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(nOtherFd, 0);
    CNotifySocket notify(m_folder.PathOf("notify"));
    ASSERT_TRUE(notify.IsBound());
    std::unique_ptr<CChildProcess> pStation =
        StartStation({"NOTIFY_SOCKET=" + m_folder.PathOf("notify"),
                      "JOURNAL_STREAM=" + StreamId(bJournal ? nErrFd : nOtherFd)},
                     nErrFd);
    close(nErrFd);
    close(nOtherFd);
    // A station on the bus is ready again: its terminals are upgraded anew
    // (each start is a plug-in of its own).
    ASSERT_TRUE(notify.WaitFor("STATUS=0 under way, 1 upgraded, 2 failed", EVENT_WAIT_MS)) << notify.All();
    kill(pStation->Pid(), SIGTERM);
    const CProcessResult result = pStation->Wait(EVENT_WAIT_MS);
    EXPECT_EQ(result.m_nExitStatus, 1) << result.Describe();
    const std::vector<uint8_t> bytes = ReadWholeFile(strErrPath);
    const std::string strErr(bytes.begin(), bytes.end());

    const std::string strReason = "brimload: KT-7R-B: the terminal refused the firmware";
    const std::string strUnopened = "brimload: a KT-7R terminal at " + m_strBus + ".dev/hidraw2 cannot be opened: ";
    const std::string strVerdict = "brimload: 3 terminals: 1 upgraded, 2 FAILED: ";
    const std::string strPrefix = bJournal ? "<3>" : "";
    for (const std::string& strLine : {strReason, strUnopened, strVerdict})
      EXPECT_NE(strErr.find("\n" + strPrefix + strLine), std::string::npos) << strLine << "\n" << strErr;
    // Only those three lines are failures: the notes, A's summary and the
    // stop are not.
    EXPECT_EQ(Occurrences(strErr, "<3>"), bJournal ? 3u : 0u) << strErr;
    EXPECT_NE(strErr.find("\nbrimload: watching for KT-7R terminals on USB"), std::string::npos) << strErr;
    EXPECT_NE(strErr.find("\nbrimload: SIGTERM: no new terminals"), std::string::npos) << strErr;
  }
}

}  // namespace
