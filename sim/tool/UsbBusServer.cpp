#include "sim/tool/UsbBusServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "sim/SimBusMessages.h"

namespace {
constexpr uint16_t SIM_RELEASE_NUMBER = 0x0100;

std::string ErrnoText(const std::string& strWhat) { return strWhat + ": " + std::strerror(errno); }

// A terminal without --port: port N+1 of bus 1's root hub for hidrawN (USB
// counts its ports from 1).
std::string DefaultPort(const std::string& strDevicePath) {
  const size_t nNumber = strDevicePath.rfind("hidraw") + std::strlen("hidraw");
  return "1-" + std::to_string(std::stoi(strDevicePath.substr(nNumber)) + 1);
}
}  // namespace

CUsbBusServer::CUsbBusServer(const CSimUsbOptions& usb, const CSimConfig& config, FSimPrint fnPrint,
                             FSimSessionEnded fnSessionEnded)
    : m_usb(usb),
      m_config(config),
      m_fnPrint(std::move(fnPrint)),
      m_fnSessionEnded(std::move(fnSessionEnded)),
      m_strFolder(usb.m_strBus + ".dev"),
      m_unplugAfter(usb.m_unplugAfter),
      m_failReadsAfter(usb.m_failReadsAfter) {}

CUsbBusServer::~CUsbBusServer() { Stop(); }

bool CUsbBusServer::Start(std::string& strError) {
  if (!m_stop.IsValid()) {
    strError = ErrnoText("cannot make the stop signal");
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (m_usb.m_strBus.size() >= sizeof address.sun_path) {
    strError = "the bus path " + m_usb.m_strBus + " is too long for a socket";
    return false;
  }
  std::memcpy(address.sun_path, m_usb.m_strBus.c_str(), m_usb.m_strBus.size() + 1);
  struct stat st {};
  if (lstat(m_usb.m_strBus.c_str(), &st) == 0) {
    // A socket is one left by an earlier run; anything else is not the simulator's.
    if (!S_ISSOCK(st.st_mode)) {
      strError = m_usb.m_strBus + " exists and is not a socket";
      return false;
    }
    unlink(m_usb.m_strBus.c_str());
  }
  m_nListenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (m_nListenFd < 0 || bind(m_nListenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(m_nListenFd, 64) != 0) {
    strError = ErrnoText("cannot make the socket " + m_usb.m_strBus);
    return false;
  }
  std::error_code error;
  if (std::filesystem::is_symlink(m_strFolder, error) ||
      (!std::filesystem::is_directory(m_strFolder, error) && !std::filesystem::create_directory(m_strFolder, error))) {
    strError = "cannot make the device folder " + m_strFolder;
    return false;
  }
  m_acceptThread = std::thread(&CUsbBusServer::AcceptThread, this);
  if (m_usb.m_nUdevMs > 0) m_settleThread = std::thread(&CUsbBusServer::SettleThread, this);
  return true;
}

void CUsbBusServer::SettleThread() {
  for (;;) {
    std::shared_ptr<CUsbSimTerminal> pTerminal;
    {
      std::unique_lock lock(m_mutex);
      m_cvSettle.wait(lock, [this] { return m_bStopping || !m_unsettled.empty(); });
      if (m_bStopping) return;
      const std::chrono::steady_clock::time_point tDue = m_unsettled.front().m_tDue;
      if (m_cvSettle.wait_until(lock, tDue, [this] { return m_bStopping; })) return;
      pTerminal = m_unsettled.front().m_pTerminal.lock();
      m_unsettled.pop_front();
    }
    if (!pTerminal) continue;
    std::lock_guard lockChanges(m_mutexChanges);
    {
      // Unplugged meanwhile: nothing to settle, no add to tell.
      std::lock_guard lock(m_mutex);
      if (std::find(m_terminals.begin(), m_terminals.end(), pTerminal) == m_terminals.end()) continue;
    }
    pTerminal->Settle();
    m_fnPrint(pTerminal->Serial() + ": udev is done with " + pTerminal->DevicePath());
    Notify(BUS_CHANGE_ADD, pTerminal->DevicePath());
  }
}

void CUsbBusServer::Stop() {
  std::vector<std::shared_ptr<CUsbSimTerminal>> terminals;
  std::vector<std::shared_ptr<CBusConnection>> connections;
  {
    std::lock_guard lock(m_mutex);
    if (m_bStopping) return;
    m_bStopping = true;
    terminals.swap(m_terminals);
    connections = m_connections;
  }
  m_stop.Signal();
  m_cvSettle.notify_all();
  if (m_acceptThread.joinable()) m_acceptThread.join();
  if (m_settleThread.joinable()) m_settleThread.join();
  for (auto& pTerminal : terminals) pTerminal->Unplug(true);
  for (auto& pConnection : connections) pConnection->Shutdown();
  std::vector<CServeThread> threads;
  {
    std::lock_guard lock(m_mutex);
    threads.swap(m_serveThreads);
  }
  for (CServeThread& serve : threads) serve.m_thread.join();
  if (m_nListenFd >= 0) {
    close(m_nListenFd);
    unlink(m_usb.m_strBus.c_str());
    m_nListenFd = -1;
  }
  std::error_code error;
  std::filesystem::remove(m_strFolder, error);
}

std::string CUsbBusServer::FreeDevicePath() {
  // The lowest free number, as the kernel gives hidraw nodes theirs.
  for (int n = 0;; ++n) {
    const std::string strPath = m_strFolder + "/hidraw" + std::to_string(n);
    if (std::none_of(m_terminals.begin(), m_terminals.end(),
                     [&](const auto& pTerminal) { return pTerminal->DevicePath() == strPath; }))
      return strPath;
  }
}

bool CUsbBusServer::Plug(const std::string& strSerial, std::string& strError) {
  std::shared_ptr<CUsbSimTerminal> pTerminal;
  {
    std::lock_guard lock(m_mutex);
    if (m_bStopping) return false;
    for (const auto& pPlugged : m_terminals) {
      if (pPlugged->Serial() == strSerial) {
        strError = strSerial + " is plugged in already";
        return false;
      }
    }
    CSimConfig config = SimTerminalConfig(m_usb, m_config, strSerial);
    // Unplugged once, the first time the block arrives.
    auto itUnplug = m_unplugAfter.find(strSerial);
    if (itUnplug != m_unplugAfter.end()) {
      config.m_faults.m_nHangUpBlock = itUnplug->second;
      m_unplugAfter.erase(itUnplug);
    }
    // The same hang-up, after which the terminal stays on the bus.
    auto itFailReads = m_failReadsAfter.find(strSerial);
    const bool bHandlesFail = itFailReads != m_failReadsAfter.end();
    if (bHandlesFail) {
      config.m_faults.m_nHangUpBlock = itFailReads->second;
      m_failReadsAfter.erase(itFailReads);
    }
    auto itRefusal = m_usb.m_refusals.find(strSerial);
    const CSimOpenRefusal refusal = itRefusal == m_usb.m_refusals.end() ? CSimOpenRefusal{} : itRefusal->second;
    const std::string strDevicePath = FreeDevicePath();
    auto itPort = m_usb.m_ports.find(strSerial);
    std::string strPort = itPort == m_usb.m_ports.end() ? DefaultPort(strDevicePath) : itPort->second;
    pTerminal = std::make_shared<CUsbSimTerminal>(strSerial, strDevicePath, std::move(strPort), std::move(config),
                                                  m_usb.m_nReportMs, refusal, m_fnSessionEnded);
    if (bHandlesFail) pTerminal->SetHangUpFailsHandles();
    if (m_usb.m_nUdevMs > 0) pTerminal->SetUnsettled();
    if (!pTerminal->Start(strError)) return false;
    m_terminals.push_back(pTerminal);
    if (m_usb.m_nUdevMs > 0) {
      m_unsettled.push_back(
          {std::chrono::steady_clock::now() + std::chrono::milliseconds(m_usb.m_nUdevMs), pTerminal});
      m_cvSettle.notify_all();
    }
  }
  m_fnPrint(strSerial + ": plugged in at " + pTerminal->DevicePath());
  // udev tells the add once it is done with the node.
  if (m_usb.m_nUdevMs == 0) Notify(BUS_CHANGE_ADD, pTerminal->DevicePath());
  return true;
}

bool CUsbBusServer::Unplug(const std::string& strSerial) {
  std::lock_guard lockChanges(m_mutexChanges);
  std::shared_ptr<CUsbSimTerminal> pTerminal;
  {
    std::lock_guard lock(m_mutex);
    auto it = std::find_if(m_terminals.begin(), m_terminals.end(),
                           [&](const auto& pPlugged) { return pPlugged->Serial() == strSerial; });
    if (it == m_terminals.end()) return false;
    pTerminal = *it;
    m_terminals.erase(it);
  }
  // Gone from the listings first, then its handles fail, then the watchers hear of it.
  pTerminal->Unplug();
  m_fnPrint(strSerial + ": unplugged");
  Notify(BUS_CHANGE_REMOVE, pTerminal->DevicePath());
  return true;
}

void CUsbBusServer::Notify(uint8_t nChange, const std::string& strPath) {
  std::vector<std::shared_ptr<CBusConnection>> watchers;
  {
    std::lock_guard lock(m_mutex);
    watchers = m_watchers;
  }
  const std::vector<uint8_t> abMessage = CBusWriter(BUS_MSG_CHANGE).U8(nChange).Text(strPath).Message();
  for (const auto& pWatcher : watchers) pWatcher->Send(abMessage, true);
}

std::map<std::string, int> CUsbBusServer::RefusedOpens() {
  std::lock_guard lock(m_mutex);
  return m_refusedOpens;
}

std::shared_ptr<CUsbSimTerminal> CUsbBusServer::FindByPath(const std::string& strPath) {
  std::lock_guard lock(m_mutex);
  for (const auto& pTerminal : m_terminals)
    if (pTerminal->DevicePath() == strPath) return pTerminal;
  return nullptr;
}

void CUsbBusServer::AcceptThread() {
  for (;;) {
    pollfd fds[2] = {{m_nListenFd, POLLIN, 0}, {static_cast<int>(m_stop.NativeHandle()), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int nFd = accept4(m_nListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (nFd < 0) continue;
    auto pConnection = std::make_shared<CBusConnection>(nFd);
    auto pDone = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(m_mutex);
    if (m_bStopping) return;
    // Threads of connections that have ended are joined as new ones come.
    for (auto it = m_serveThreads.begin(); it != m_serveThreads.end();) {
      if (it->m_pDone->load()) {
        it->m_thread.join();
        it = m_serveThreads.erase(it);
      } else {
        ++it;
      }
    }
    m_connections.push_back(pConnection);
    m_serveThreads.push_back({std::thread([this, pConnection, pDone] {
                                Serve(pConnection);
                                {
                                  std::lock_guard lockEnd(m_mutex);
                                  std::erase(m_connections, pConnection);
                                  std::erase(m_watchers, pConnection);
                                }
                                pDone->store(true);
                              }),
                              pDone});
  }
}

void CUsbBusServer::Serve(const std::shared_ptr<CBusConnection>& pConnection) {
  std::vector<uint8_t> abMessage;
  uint8_t nKind = 0;
  uint16_t nVersion = 0;
  uint32_t nPid = 0;
  std::string strName;
  if (!pConnection->Receive(abMessage)) return;
  CBusReader hello(abMessage.data(), abMessage.size());
  if (!hello.U8(nKind) || nKind != BUS_MSG_HELLO || !hello.U16(nVersion) || nVersion != BUS_PROTOCOL_VERSION ||
      !hello.U32(nPid) || !hello.Text(strName)) {
    m_fnPrint("bus: a connection that does not speak this bus's protocol was closed");
    return;
  }
  pConnection->SetPeer(static_cast<pid_t>(nPid), strName);
  bool bNewHost = false;
  {
    std::lock_guard lock(m_mutex);
    bNewHost = m_hosts.insert({static_cast<pid_t>(nPid), strName}).second;
  }
  if (bNewHost) m_fnPrint("bus: process " + std::to_string(nPid) + " connected through the " + strName);

  if (!pConnection->Receive(abMessage) || abMessage.empty()) return;
  CBusReader request(abMessage.data(), abMessage.size());
  request.U8(nKind);
  if (nKind == BUS_MSG_LIST) {
    std::vector<std::shared_ptr<CUsbSimTerminal>> terminals;
    {
      std::lock_guard lock(m_mutex);
      terminals = m_terminals;
    }
    CBusWriter listed(BUS_MSG_LISTED);
    listed.U16(static_cast<uint16_t>(terminals.size()));
    for (const auto& pTerminal : terminals) {
      listed.Text(pTerminal->DevicePath()).U16(KT7R_VENDOR_ID).U16(KT7R_PRODUCT_ID).U16(SIM_RELEASE_NUMBER);
      listed.Wide(CUsbSimTerminal::ProductString())
          .Wide(std::wstring(pTerminal->Serial().begin(), pTerminal->Serial().end()))
          .Text(pTerminal->Port())
          .U8(pTerminal->IsSettled() ? 1 : 0);
    }
    pConnection->Send(listed.Message());
  } else if (nKind == BUS_MSG_WATCH) {
    {
      std::lock_guard lock(m_mutex);
      m_watchers.push_back(pConnection);
    }
    pConnection->Send(CBusWriter(BUS_MSG_WATCHING).Message());
    // Nothing more comes from a watcher but its end.
    while (pConnection->Receive(abMessage)) {
    }
  } else if (nKind == BUS_MSG_OPEN) {
    std::string strPath;
    request.Text(strPath);
    std::shared_ptr<CUsbSimTerminal> pTerminal = FindByPath(strPath);
    const int nRefusal = pTerminal ? pTerminal->Open(pConnection) : ENOENT;
    if (nRefusal != 0) {
      if (pTerminal) {
        {
          std::lock_guard lock(m_mutex);
          ++m_refusedOpens[pTerminal->Serial()];
        }
        m_fnPrint(pTerminal->Serial() + ": open by process " + std::to_string(nPid) + " refused with " +
                  SimErrnoName(nRefusal));
      }
      pConnection->Send(CBusWriter(BUS_MSG_REFUSED).U32(static_cast<uint32_t>(nRefusal)).Message());
      return;
    }
    m_fnPrint(pTerminal->Serial() + ": opened by process " + std::to_string(nPid));
    const std::wstring strSerial(pTerminal->Serial().begin(), pTerminal->Serial().end());
    pConnection->Send(CBusWriter(BUS_MSG_OPENED).Wide(CUsbSimTerminal::ProductString()).Wide(strSerial).Message());
    while (pConnection->Receive(abMessage)) {
      CBusReader output(abMessage.data(), abMessage.size());
      uint8_t abReport[HID_REPORT_SIZE] = {};
      if (output.U8(nKind) && nKind == BUS_MSG_OUTPUT && output.Bytes(abReport, HID_REPORT_SIZE))
        pTerminal->QueueOutput(abReport);
    }
    pTerminal->Close(pConnection);
  }
}
