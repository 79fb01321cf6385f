#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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
#include "sim/tool/SimUsbBus.h"
#include "sim/tool/SimUsbOptions.h"
#include "sim/tool/UsbSimTerminal.h"

// The simulated USB bus: a Unix socket at the bus path that the stand-ins of
// hidapi and libudev reach, the terminals plugged into it, and a folder
// beside the socket (PATH.dev) with one device file per terminal, named as
// hidraw nodes are. One thread accepts connections, and each connection has a
// thread that serves it. With --udev-ms one more thread settles each
// plug-in's node when its time has come and only then tells its add.
class CUsbBusServer : public CSimUsbBus {
 public:
  CUsbBusServer(const CSimUsbOptions& usb, const CSimConfig& config, FSimPrint fnPrint,
                FSimSessionEnded fnSessionEnded);
  ~CUsbBusServer() override;
  CUsbBusServer(const CUsbBusServer&) = delete;
  CUsbBusServer& operator=(const CUsbBusServer&) = delete;

  // Binds the socket (replacing a socket left there), makes the device folder
  // and starts accepting; false with the reason.
  bool Start(std::string& strError) override;
  // Unplugs every terminal, ends every connection and removes the socket and the folder.
  void Stop() override;

  bool Plug(const std::string& strSerial, std::string& strError) override;
  bool Unplug(const std::string& strSerial) override;
  // Over all of a terminal's plug-ins.
  std::map<std::string, int> RefusedOpens() override;
  // The bus's socket.
  std::string Where() const override { return m_usb.m_strBus; }

 private:
  void AcceptThread();
  void SettleThread();
  void Serve(const std::shared_ptr<CBusConnection>& pConnection);
  void Notify(uint8_t nChange, const std::string& strPath);
  std::shared_ptr<CUsbSimTerminal> FindByPath(const std::string& strPath);
  std::string FreeDevicePath();

  const CSimUsbOptions& m_usb;
  const CSimConfig& m_config;
  FSimPrint m_fnPrint;
  FSimSessionEnded m_fnSessionEnded;
  const std::string m_strFolder;
  int m_nListenFd = -1;
  CWakeSignal m_stop;
  std::thread m_acceptThread;

  // A settle and its add, or an unplug and its removal, at a time: an add
  // never follows the removal of its plug-in. Taken before m_mutex.
  std::mutex m_mutexChanges;
  std::mutex m_mutex;
  std::vector<std::shared_ptr<CUsbSimTerminal>> m_terminals;  // in the order plugged in
  struct CUnsettled {
    std::chrono::steady_clock::time_point m_tDue;
    std::weak_ptr<CUsbSimTerminal> m_pTerminal;
  };
  std::deque<CUnsettled> m_unsettled;  // in the order due
  std::condition_variable m_cvSettle;
  std::thread m_settleThread;
  std::map<std::string, int> m_unplugAfter;                   // not yet used
  std::map<std::string, int> m_failReadsAfter;                // not yet used
  std::map<std::string, int> m_refusedOpens;                  // opens refused, by terminal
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
