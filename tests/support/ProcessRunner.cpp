/*
 * Runs a child program on pipes and collects what it prints and how it ends. Start makes the
 * pipes, forks, and learns over a separate error pipe whether the exec worked, then leaves the
 * descriptors to a pump thread. Caller and pump share the output texts, the pending input and the
 * end flags under one mutex: the caller changes the input and writes a byte to the wake pipe, the
 * pump appends output and signals the condition variable. Wait reaps the child, stops and joins
 * the pump, and only then closes the descriptors.
 */
#include "support/ProcessRunner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>

extern char** environ;

namespace {

constexpr size_t PUMP_CHUNK = 64 * 1024;
// How long the output may stay open after the child has ended (a grandchild
// could hold it).
constexpr auto OUTPUT_GRACE = std::chrono::seconds(2);
constexpr int EXEC_FAILED_STATUS = 127;

// A pipe's fds, both close-on-exec; false on failure.
bool MakePipe(int (&anFds)[2]) { return pipe2(anFds, O_CLOEXEC) == 0; }

// The descriptor becomes -1, so that a second call does nothing and cannot close a number the
// system has since given to another file.
void CloseFd(int& nFd) {
  if (nFd >= 0) close(nFd);
  nFd = -1;
}

// Moves a descriptor the child will put at 0, 1 or 2 above them, so that
// putting one in place never overwrites another.
bool RaiseAboveStdio(int& nFd) {
  if (nFd > 2) return true;
  const int nRaised = fcntl(nFd, F_DUPFD_CLOEXEC, 3);
  if (nRaised < 0) return false;
  close(nFd);
  nFd = nRaised;
  return true;
}

// The flag belongs to one end of a pipe, so the child's own ends still block, as a program
// expects.
void SetNonBlocking(int nFd) { fcntl(nFd, F_SETFL, fcntl(nFd, F_GETFL) | O_NONBLOCK); }

int SetAddressSpaceLimit(uint64_t nBytes) {
  const rlimit limit{static_cast<rlim_t>(nBytes), static_cast<rlim_t>(nBytes)};
  return setrlimit(RLIMIT_AS, &limit);
}

// Ignores SIGXFSZ first, so that a write past the limit fails instead of
// ending the program.
int SetFileSizeLimit(uint64_t nBytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (sigaction(SIGXFSZ, &ignore, nullptr) != 0) return -1;
  const rlimit limit{static_cast<rlim_t>(nBytes), static_cast<rlim_t>(nBytes)};
  return setrlimit(RLIMIT_FSIZE, &limit);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void ExecChild(int nStdin, int nStdout, int nStderr, int nErrorFd, const char* pszFolder,
                            const char* pszBinary, char* const* apszArgs, char* const* apszEnv,
                            uint64_t nAddressSpaceLimit, uint64_t nFileSizeLimit, void (*pfnBeforeExec)(),
                            int nUserId) {
  // The signal mask and ignored signals survive exec, so a signal blocked by the caller, or
  // SIGPIPE ignored there, would otherwise change how the program behaves.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &defaultAction, nullptr);
  int nError = 0;
  // dup2 leaves close-on-exec off on the copies, so 0, 1 and 2 survive the exec while the
  // originals close with it.
  if (dup2(nStdin, 0) < 0 || dup2(nStdout, 1) < 0 || dup2(nStderr, 2) < 0) {
    nError = errno;
  } else if (pszFolder != nullptr && chdir(pszFolder) != 0) {
    nError = errno;
  } else if (nAddressSpaceLimit != 0 && SetAddressSpaceLimit(nAddressSpaceLimit) != 0) {
    nError = errno;
  } else if (nFileSizeLimit != 0 && SetFileSizeLimit(nFileSizeLimit) != 0) {
    nError = errno;
  } else if (nUserId >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(nUserId)) != 0 ||
                              setuid(static_cast<uid_t>(nUserId)) != 0)) {
    // Groups go first and the user last: after setuid to an ordinary user the process may no
    // longer change its groups.
    nError = errno;
  } else {
    if (pfnBeforeExec != nullptr) pfnBeforeExec();
    execve(pszBinary, apszArgs, apszEnv);
    nError = errno;
  }
  ssize_t nIgnored = write(nErrorFd, &nError, sizeof(nError));
  (void)nIgnored;
  // Skips the exit handlers and stdio buffers copied from the parent, which would otherwise run or
  // be flushed a second time.
  _exit(EXEC_FAILED_STATUS);
}

// Keyed by name, so a later entry replaces an earlier one: with PATH=/a inherited and PATH=/b in
// extra, only PATH=/b is passed on. The result is sorted by name.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> entries;
  auto put = [&entries](const std::string& strEntry) {
    entries[strEntry.substr(0, strEntry.find('='))] = strEntry;
  };
  for (char** p = environ; *p != nullptr; ++p) put(*p);
  for (const std::string& strEntry : extra) put(strEntry);
  std::vector<std::string> merged;
  for (auto& [strName, strEntry] : entries) merged.push_back(strEntry);
  return merged;
}

// The pointers lead into texts, which must outlive them and stay unchanged until execve. The null
// at the end is the terminator execve needs.
std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& strText : texts) pointers.push_back(strText.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::string CProcessResult::Describe() const {
  std::ostringstream out;
  if (!m_bStarted) {
    out << "not started: " << m_strStartError;
    return out.str();
  }
  out << "exit status " << m_nExitStatus;
  if (m_nSignal != 0) out << ", signal " << m_nSignal;
  if (m_bTimedOut) out << ", killed after the time-out";
  out << "\n--- stdout ---\n" << m_strStdout << "\n--- stderr ---\n" << m_strStderr;
  return out.str();
}

CChildProcess::~CChildProcess() {
  // Wait(0) kills a child still running and joins the pump; destroying a std::thread that is still
  // joinable would end the program.
  if (m_nPid > 0 && !m_bWaited) Wait(0);
  CloseFds();
}

bool CChildProcess::Start(const CProcessSpec& spec, std::string* pstrError) {
  auto fail = [&](const char* pszWhat, int nError) {
    if (pstrError != nullptr) *pstrError = std::string(pszWhat) + ": " + std::strerror(nError);
    return false;
  };
  if (m_nPid > 0) return fail("already started", EBUSY);

  int anIn[2] = {-1, -1}, anOut[2] = {-1, -1}, anErr[2] = {-1, -1}, anExec[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* pPipe : {anIn, anOut, anErr, anExec}) {
      CloseFd(pPipe[0]);
      CloseFd(pPipe[1]);
    }
  };
  // An output the caller gives is passed on as a copy, without a read end here.
  auto makeOutput = [](int (&anFds)[2], int nGivenFd) {
    if (nGivenFd < 0) return MakePipe(anFds);
    anFds[1] = fcntl(nGivenFd, F_DUPFD_CLOEXEC, 3);
    return anFds[1] >= 0;
  };
  if (!MakePipe(anIn) || !makeOutput(anOut, spec.m_nStdoutFd) || !makeOutput(anErr, spec.m_nStderrFd) ||
      !MakePipe(anExec) ||
      !RaiseAboveStdio(anIn[0]) || !RaiseAboveStdio(anOut[1]) || !RaiseAboveStdio(anErr[1]) ||
      !RaiseAboveStdio(anExec[1])) {
    const int nError = errno;
    closeAll();
    return fail("pipe", nError);
  }
  if (!MakePipe(m_anWakeFds)) {
    const int nError = errno;
    closeAll();
    return fail("pipe", nError);
  }
  SetNonBlocking(m_anWakeFds[0]);
  SetNonBlocking(m_anWakeFds[1]);

  // Everything the child needs is made before the fork.
  std::vector<std::string> args{spec.m_strBinary};
  args.insert(args.end(), spec.m_arguments.begin(), spec.m_arguments.end());
  std::vector<std::string> env = MergeEnvironment(spec.m_environment);
  std::vector<char*> apszArgs = PointersTo(args);
  std::vector<char*> apszEnv = PointersTo(env);
  const char* pszFolder = spec.m_strWorkingFolder.empty() ? nullptr : spec.m_strWorkingFolder.c_str();

  // Only the forking thread exists in the child, so a lock held by another thread, the heap's for
  // instance, could stay locked there for good.
  const pid_t nPid = fork();
  if (nPid < 0) {
    const int nError = errno;
    closeAll();
    return fail("fork", nError);
  }
  if (nPid == 0) {
    ExecChild(anIn[0], anOut[1], anErr[1], anExec[1], pszFolder, spec.m_strBinary.c_str(), apszArgs.data(),
              apszEnv.data(), spec.m_nAddressSpaceLimit, spec.m_nFileSizeLimit, spec.m_pfnBeforeExec, spec.m_nUserId);
  }

  // The parent must let go of the child's ends: with a writer left open here, the pump would never
  // see the end of the output, and the read below would never return after a successful exec.
  CloseFd(anIn[0]);
  CloseFd(anOut[1]);
  CloseFd(anErr[1]);
  CloseFd(anExec[1]);
  // The error pipe closes on a successful exec; otherwise it brings errno.
  int nExecError = 0;
  ssize_t nRead;
  do {
    nRead = read(anExec[0], &nExecError, sizeof(nExecError));
  } while (nRead < 0 && errno == EINTR);
  CloseFd(anExec[0]);
  if (nRead > 0) {
    int nStatus = 0;
    while (waitpid(nPid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    closeAll();
    CloseFds();
    return fail(("starting " + spec.m_strBinary).c_str(), nExecError);
  }

  m_nPid = nPid;
  m_nPidFd = static_cast<int>(syscall(SYS_pidfd_open, nPid, 0));  // -1 on old kernels: then polled
  m_nStdinFd = anIn[1];
  m_nStdoutFd = anOut[0];
  m_nStderrFd = anErr[0];
  SetNonBlocking(m_nStdinFd);
  if (m_nStdoutFd >= 0) SetNonBlocking(m_nStdoutFd);
  if (m_nStderrFd >= 0) SetNonBlocking(m_nStderrFd);
  // An output sent to the caller's descriptor counts as ended from the start, so that no wait is
  // spent on it.
  m_bStdoutEnded = m_nStdoutFd < 0;
  m_bStderrEnded = m_nStderrFd < 0;
  m_strPendingStdin = spec.m_strStdin;
  m_bStdinCloseRequested = spec.m_bCloseStdin;
  m_result.m_bStarted = true;
  m_hPumpThread = std::thread(&CChildProcess::PumpThread, this);
  return true;
}

void CChildProcess::SendStdin(const std::string& strText) {
  {
    std::lock_guard lock(m_mutex);
    if (m_bStdinCloseRequested) return;
    m_strPendingStdin += strText;
  }
  Wake();
}

void CChildProcess::CloseStdin() {
  {
    std::lock_guard lock(m_mutex);
    m_bStdinCloseRequested = true;
  }
  Wake();
}

// Searches all output since the start, so text that came before the call counts at once. The
// second search tells a match from an ended output or a passed time-out.
bool CChildProcess::WaitForStdout(const std::string& strText, int nTimeoutMs) {
  std::unique_lock lock(m_mutex);
  m_cvOutput.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] {
    return m_strStdout.find(strText) != std::string::npos || m_bStdoutEnded;
  });
  return m_strStdout.find(strText) != std::string::npos;
}

bool CChildProcess::WaitForStderr(const std::string& strText, int nTimeoutMs) {
  std::unique_lock lock(m_mutex);
  m_cvOutput.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] {
    return m_strStderr.find(strText) != std::string::npos || m_bStderrEnded;
  });
  return m_strStderr.find(strText) != std::string::npos;
}

std::string CChildProcess::Stdout() {
  std::lock_guard lock(m_mutex);
  return m_strStdout;
}

std::string CChildProcess::Stderr() {
  std::lock_guard lock(m_mutex);
  return m_strStderr;
}

void CChildProcess::Wake() {
  const char c = 1;
  ssize_t nIgnored = write(m_anWakeFds[1], &c, 1);  // a full pipe is already awake
  (void)nIgnored;
}

bool CChildProcess::Ended(int nTimeoutMs) { return m_nPid > 0 && AwaitExit(nTimeoutMs); }

// Asks at least once, so a time-out of 0 is a plain check. m_bReaped keeps a reaped child from
// being waited for again, when its pid may already belong to another process.
bool CChildProcess::AwaitExit(int nTimeoutMs) {
  if (m_bReaped) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  for (;;) {
    const pid_t nDone = waitpid(m_nPid, &m_nStatus, WNOHANG);
    if (nDone == m_nPid) {
      m_bReaped = true;
      return true;
    }
    if (nDone < 0 && errno != EINTR) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // A pidfd turns readable when the process ends. The result of the poll is not needed, as the
    // next round asks waitpid again.
    if (m_nPidFd >= 0) {
      pollfd pidPoll{m_nPidFd, POLLIN, 0};
      poll(&pidPoll, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

CProcessResult CChildProcess::Wait(int nTimeoutMs) {
  if (m_bWaited || m_nPid <= 0) return m_result;
  m_bWaited = true;
  if (!AwaitExit(nTimeoutMs)) {
    // The child has not been reaped, so its pid still names it. SIGKILL cannot be caught or
    // ignored, so the wait below has no time limit.
    kill(m_nPid, SIGKILL);
    m_result.m_bTimedOut = true;
    while (waitpid(m_nPid, &m_nStatus, 0) < 0 && errno == EINTR) {
    }
    m_bReaped = true;
  }
  {
    std::unique_lock lock(m_mutex);
    // The pump may still be reading what the child left in the pipes, and stopping it right away
    // would lose that.
    m_cvOutput.wait_for(lock, OUTPUT_GRACE, [this] { return m_bStdoutEnded && m_bStderrEnded; });
    m_bStop = true;
  }
  Wake();
  if (m_hPumpThread.joinable()) m_hPumpThread.join();
  CloseFds();
  // A child that calls exit(3) gives status 3 and signal 0; one ended by SIGKILL gives status -1
  // and signal 9.
  if (WIFEXITED(m_nStatus)) m_result.m_nExitStatus = WEXITSTATUS(m_nStatus);
  if (WIFSIGNALED(m_nStatus)) m_result.m_nSignal = WTERMSIG(m_nStatus);
  std::lock_guard lock(m_mutex);
  m_result.m_strStdout = m_strStdout;
  m_result.m_strStderr = m_strStderr;
  return m_result;
}

void CChildProcess::CloseFds() {
  CloseFd(m_nStdinFd);
  CloseFd(m_nStdoutFd);
  CloseFd(m_nStderrFd);
  CloseFd(m_nPidFd);
  CloseFd(m_anWakeFds[0]);
  CloseFd(m_anWakeFds[1]);
}

void CChildProcess::PumpThread() {
  // A child that stops reading makes writes fail with EPIPE; the signal that
  // comes with it is held here and taken back, never delivered.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  std::vector<char> buffer(PUMP_CHUNK);
  // Reads until the pipe is empty for now, at its end or failing; the last two close it. The read
  // runs without the lock, so callers are not held up, but the text and the flag change under it.
  auto drain = [&](int& nFd, std::string& strOutput, bool& bEnded) {
    for (;;) {
      const ssize_t n = read(nFd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      std::lock_guard lock(m_mutex);
      if (n > 0) {
        strOutput.append(buffer.data(), static_cast<size_t>(n));
      } else {
        CloseFd(nFd);
        bEnded = true;
      }
      m_cvOutput.notify_all();
      if (n <= 0) return;
    }
  };

  for (;;) {
    bool bStdinPending = false;
    {
      std::lock_guard lock(m_mutex);
      if (m_bStop) break;
      if (m_nStdinFd >= 0 && m_strPendingStdin.empty() && m_bStdinCloseRequested) CloseFd(m_nStdinFd);
      bStdinPending = m_nStdinFd >= 0 && !m_strPendingStdin.empty();
    }
    if (m_nStdoutFd < 0 && m_nStderrFd < 0 && !bStdinPending) break;

    pollfd fds[4];
    // Slot 0 is the wake pipe, so an index of 0 below means "not polled". With standard output
    // closed, standard error open and input pending, nOut is 0, nErr 1 and nIn 2.
    nfds_t nCount = 0;
    fds[nCount++] = {m_anWakeFds[0], POLLIN, 0};
    const nfds_t nOut = m_nStdoutFd >= 0 ? nCount : 0;
    if (m_nStdoutFd >= 0) fds[nCount++] = {m_nStdoutFd, POLLIN, 0};
    const nfds_t nErr = m_nStderrFd >= 0 ? nCount : 0;
    if (m_nStderrFd >= 0) fds[nCount++] = {m_nStderrFd, POLLIN, 0};
    const nfds_t nIn = bStdinPending ? nCount : 0;
    if (bStdinPending) fds[nCount++] = {m_nStdinFd, POLLOUT, 0};
    if (poll(fds, nCount, -1) < 0) continue;  // EINTR

    if (fds[0].revents != 0) {
      char abWake[64];
      // Empties the pipe, so that many wakes lead to one more round; bytes left there would make
      // poll return at once, over and over.
      while (read(m_anWakeFds[0], abWake, sizeof(abWake)) > 0) {
      }
    }
    if (nOut != 0 && fds[nOut].revents != 0) drain(m_nStdoutFd, m_strStdout, m_bStdoutEnded);
    if (nErr != 0 && fds[nErr].revents != 0) drain(m_nStderrFd, m_strStderr, m_bStderrEnded);
    if (nIn != 0 && fds[nIn].revents != 0) {
      std::string strChunk;
      {
        // A piece is copied so that the write runs unlocked. SendStdin only adds at the end
        // meanwhile, so the first n bytes are still those written: of 100 bytes with 40 taken, the
        // last 60 stay.
        std::lock_guard lock(m_mutex);
        strChunk = m_strPendingStdin.substr(0, PUMP_CHUNK);
      }
      const ssize_t n = write(m_nStdinFd, strChunk.data(), strChunk.size());
      std::lock_guard lock(m_mutex);
      if (n > 0) {
        m_strPendingStdin.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // The child no longer reads its input.
        CloseFd(m_nStdinFd);
        m_strPendingStdin.clear();
        const timespec noWait{};
        // The failed write leaves SIGPIPE pending on this thread; the zero time-out takes it if it
        // is there and does not block if it is not.
        sigtimedwait(&pipeSignal, nullptr, &noWait);
      }
    }
  }
}

CProcessResult RunProcess(const CProcessSpec& spec) {
  CChildProcess child;
  CProcessResult result;
  if (!child.Start(spec, &result.m_strStartError)) return result;
  return child.Wait(spec.m_nTimeoutMs);
}

// Each kept line keeps its line end, and a last line without one counts too. With the prefix "ab",
// the lines "abc", "xab" and "a" lose only the first. An empty prefix drops every line.
std::string WithoutLinesStarting(const std::string& strText, const std::string& strPrefix) {
  std::string strKept;
  for (size_t nStart = 0; nStart < strText.size();) {
    size_t nEnd = strText.find('\n', nStart);
    nEnd = nEnd == std::string::npos ? strText.size() : nEnd + 1;
    if (strText.compare(nStart, strPrefix.size(), strPrefix) != 0) strKept.append(strText, nStart, nEnd - nStart);
    nStart = nEnd;
  }
  return strKept;
}
