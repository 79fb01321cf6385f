#pragma once

#include <sys/types.h>

#include <cstdint>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What to run and how.
struct CProcessSpec {
  std::string m_strBinary;                 // path of the program
  std::vector<std::string> m_arguments;    // after the program's name
  std::string m_strWorkingFolder;          // empty: the caller's
  std::vector<std::string> m_environment;  // NAME=value, added to the caller's or replacing its entry
  std::string m_strStdin;                  // written to standard input first
  bool m_bCloseStdin = true;               // then end of input; false keeps it open (SendStdin, CloseStdin)
  int m_nTimeoutMs = 30000;                // RunProcess kills the child after this
  void (*m_pfnBeforeExec)() = nullptr;     // run in the child just before exec: async-signal-safe calls only
  uint64_t m_nAddressSpaceLimit = 0;       // bytes of address space the child may have (RLIMIT_AS); 0: as the caller's
  // The largest file the child may write (RLIMIT_FSIZE); 0: as the caller's.
  // A write beyond it fails with EFBIG, as on a full disk: SIGXFSZ is ignored.
  uint64_t m_nFileSizeLimit = 0;
  int m_nUserId = -1;                      // >= 0: run as this user (and group), no other groups
  // A descriptor of the caller's that the child gets as its standard output
  // (error) instead of a pipe that is read here; -1: the pipe. The caller
  // keeps it; nothing the child writes there is collected.
  int m_nStdoutFd = -1;
  int m_nStderrFd = -1;
};

struct CProcessResult {
  bool m_bStarted = false;
  std::string m_strStartError;  // why the program could not be started
  int m_nExitStatus = -1;       // the exit status, -1 when it did not exit by itself
  int m_nSignal = 0;            // the signal that ended it, else 0
  bool m_bTimedOut = false;     // killed after the time-out
  std::string m_strStdout;
  std::string m_strStderr;

  // For failure messages of tests.
  std::string Describe() const;
};

// One child process with its standard input, output and error on pipes. A pump
// thread writes the input and reads both outputs as they come, so a child that
// writes much never blocks on a full pipe while the caller waits.
class CChildProcess {
 public:
  CChildProcess() = default;
  // Kills and reaps a child still running.
  ~CChildProcess();
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;

  // Starts the program; false, with the reason in *pstrError, when it could not
  // be started (the binary missing, the working folder absent, ...).
  bool Start(const CProcessSpec& spec, std::string* pstrError = nullptr);
  // More input, for a child started with its input kept open.
  void SendStdin(const std::string& strText);
  // End of input once what was sent has been written.
  void CloseStdin();
  // True once standard output holds strText; false when the time-out passes or
  // the output ends without it.
  bool WaitForStdout(const std::string& strText, int nTimeoutMs);
  bool WaitForStderr(const std::string& strText, int nTimeoutMs);
  std::string Stdout();
  std::string Stderr();
  // True once the child has ended, waiting at most nTimeoutMs; it is not killed.
  bool Ended(int nTimeoutMs);
  // Waits for the child to end, killing it once nTimeoutMs have passed, and
  // collects the rest of its output. Later calls return the same result.
  CProcessResult Wait(int nTimeoutMs);
  pid_t Pid() const { return m_nPid; }

 private:
  void PumpThread();
  void Wake();
  // True when the child ended within the time-out; reaps it.
  bool AwaitExit(int nTimeoutMs);
  void CloseFds();

  pid_t m_nPid = -1;
  int m_nPidFd = -1;
  int m_nStdinFd = -1;
  int m_nStdoutFd = -1;
  int m_nStderrFd = -1;
  int m_anWakeFds[2] = {-1, -1};
  std::thread m_hPumpThread;
  bool m_bReaped = false;
  int m_nStatus = 0;
  bool m_bWaited = false;
  CProcessResult m_result;

  // Shared with the pump thread.
  std::mutex m_mutex;
  std::condition_variable m_cvOutput;
  std::string m_strStdout;
  std::string m_strStderr;
  std::string m_strPendingStdin;
  bool m_bStdinCloseRequested = false;
  bool m_bStdoutEnded = false;
  bool m_bStderrEnded = false;
  bool m_bStop = false;
};

// Starts the program, feeds it spec.m_strStdin, waits at most spec.m_nTimeoutMs
// for it to end and returns what it printed and how it ended.
CProcessResult RunProcess(const CProcessSpec& spec);

// The text without its lines that begin with strPrefix: what a program said on
// standard error besides a note that a test does not look at.
std::string WithoutLinesStarting(const std::string& strText, const std::string& strPrefix);
