#pragma once

#include <cstdint>
#include <string>

// What a service manager that started the process asks to be told: that the
// process is ready, that it is alive (its watchdog), its status line, and
// that it is stopping. On Linux systemd's notification socket (sd_notify);
// a process that no manager asked (no NOTIFY_SOCKET), and Windows, tell
// nothing. Made once by the main function from the process's environment and
// handed down; its calls may come from any thread.
class CServiceNotify {
 public:
  CServiceNotify();

  // The manager asks to be told (a notification socket is named).
  bool IsAsked() const { return m_bAsked; }
  // How often the manager's watchdog is to be told that the process is
  // alive: half of its time-out, in milliseconds; 0 when it has none for
  // this process.
  int WatchdogIntervalMs() const { return m_nWatchdogIntervalMs; }

  void Ready() const;
  void Alive() const;
  // One line of what the process is doing, as the manager shows it.
  void Status(const std::string& strLine) const;
  void Stopping() const;

 private:
  void Tell(const std::string& strState) const;

  bool m_bAsked = false;
  int m_nWatchdogIntervalMs = 0;
};
