#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/WakeSignal.h"
#include "sim/tool/BusConnection.h"
#include "sim/tool/SimUsbOptions.h"
#include "sim/tool/UsbSimTerminal.h"

// The simulated USB bus: a Unix socket at the bus path that the stand-ins of
// hidapi and libudev reach, the terminals plugged into it, and a folder
// beside the socket (PATH.dev) with one device file per terminal, named as
// hidraw nodes are. One thread accepts connections, and each connection has a
// thread that serves it.
class CUsbBusServer {
 public:
  // Lines for standard output, from any of the bus's threads.
  using FPrint = std::function<void(const std::string&)>;

  CUsbBusServer(const CSimUsbOptions& usb, const CSimConfig& config, FPrint fnPrint,
                CUsbSimTerminal::FSessionEnded fnSessionEnded);
  ~CUsbBusServer();
  CUsbBusServer(const CUsbBusServer&) = delete;
  CUsbBusServer& operator=(const CUsbBusServer&) = delete;

  // Binds the socket (replacing a socket left there), makes the device folder
  // and starts accepting; false with the reason.
  bool Start(std::string& strError);
  // Unplugs every terminal, ends every connection and removes the socket and the folder.
  void Stop();

  // A new terminal with a fresh upgrade state; false with the reason when it
  // is plugged in already or cannot be.
  bool Plug(const std::string& strSerial, std::string& strError);
  // False when no terminal of this serial number is plugged in.
  bool Unplug(const std::string& strSerial);

 private:
  void AcceptThread();
  void Serve(const std::shared_ptr<CBusConnection>& pConnection);
  void Notify(uint8_t nChange, const std::string& strPath);
  std::shared_ptr<CUsbSimTerminal> FindByPath(const std::string& strPath);
  std::string FreeDevicePath();

  const CSimUsbOptions& m_usb;
  const CSimConfig& m_config;
  FPrint m_fnPrint;
  CUsbSimTerminal::FSessionEnded m_fnSessionEnded;
  const std::string m_strFolder;
  int m_nListenFd = -1;
  CWakeSignal m_stop;
  std::thread m_acceptThread;

  std::mutex m_mutex;
  std::vector<std::shared_ptr<CUsbSimTerminal>> m_terminals;  // in the order plugged in
  std::map<std::string, int> m_unplugAfter;                   // not yet used
  std::map<std::string, int> m_failReadsAfter;                // not yet used
  std::vector<std::shared_ptr<CBusConnection>> m_connections;
  std::vector<std::shared_ptr<CBusConnection>> m_watchers;
  struct CServeThread {
    std::thread m_thread;
    std::shared_ptr<std::atomic<bool>> m_pDone;
  };
  std::vector<CServeThread> m_serveThreads;
  std::set<std::pair<pid_t, std::string>> m_hosts;  // processes and the stand-in each spoke through
  bool m_bStopping = false;
};
