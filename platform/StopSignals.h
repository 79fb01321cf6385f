#pragma once

#include <memory>

// The signals that ask the program to stop: interrupt (Ctrl-C), terminate and
// hang-up. They are blocked in every thread and received by one that waits
// for them here, so that no other thread's system call is ever interrupted
// (an interrupted HID read would look like an unplugged terminal). On Windows
// the console's Ctrl-C, Ctrl-Break and close events stand for them (SIGINT,
// SIGTERM, SIGHUP), taken by a console control handler.
class CStopSignals {
 public:
  // Blocks the stop signals in the calling thread, and so in every thread it
  // starts later, and ignores SIGPIPE: a closed standard output must not end
  // an upgrade under way. Call before any other thread starts. Null, with the
  // default dispositions back in force, when the signals cannot be received.
  static std::unique_ptr<CStopSignals> Take();
  ~CStopSignals();
  CStopSignals(const CStopSignals&) = delete;
  CStopSignals& operator=(const CStopSignals&) = delete;

  // Waits for a stop signal, at most nTimeoutMs (-1: no limit). Returns its
  // number, 0 after the time-out, -1 once Wake was called and no signal is
  // waiting to be taken (a signal that came first is still returned).
  int Wait(int nTimeoutMs);
  // Ends the present and every later Wait; safe from any thread.
  void Wake();

  // Puts the default dispositions back in the calling thread, for a program
  // that took the signals but cannot wait for them.
  static void RestoreDefaults();

  // Whether the signal is the hang-up (on Windows the console closing, the
  // session ending): the system leaves the program little time then.
  static bool IsHangUp(int nSignal);
  // The signal's short name ("SIGINT"), for messages.
  static const char* Name(int nSignal);

 private:
  struct CState;
  explicit CStopSignals(std::unique_ptr<CState> pState);
  std::unique_ptr<CState> m_pState;
};
