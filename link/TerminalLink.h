#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/Port.h"
#include "link/PortKinds.h"
#include "link/ResultCodes.h"
#include "link/TerminalInfo.h"
#include "link/UsageGate.h"
#include "platform/HidBus.h"
#include "platform/LocalClock.h"
#include "platform/ManualEvent.h"
#include "protocol/TerminalProtocol.h"

class CBusWatcher;
class CSerialPort;

constexpr uint32_t RING_SIZE = 4096;
constexpr size_t PORT_NAME_SIZE = 260;
constexpr size_t READER_BUFFER_SIZE = 1024;

// The one connection between the program and a KT-7R terminal: a serial line
// or a USB terminal, its receive ring and reader thread, the transfer protocol
// on top, and for USB the terminal list and the removal watching.
//
// A USB link given the process's bus watcher lists through it and, while
// open, is told by it when its terminal's plug-in is gone: it then closes as
// unplugged, on the watcher's thread. Without a watcher (a link alone, the
// serial line) a read or write that finds the device gone ends the transfer.
// What an open USB link costs: its reader thread, its device and its close
// signal; the removal watching costs no thread and no descriptor.
//
// Threads: the main thread calls everything. The reader thread (from Open to
// Close) fills the ring. For USB the bus watcher may close the link while the
// main thread is inside Write or ReadTimed. Open and Close are serialised by
// m_mutexOpenClose; the main thread's port operations run inside m_gateUsage,
// which Close shuts and drains before it releases anything they use. A port
// found gone (by the reader, or by a USB write) is not closed there but lost:
// LosePort wakes everything waiting on it and the link counts as closed, while
// its resources stay until Close; the reader is joined by Close only, and a
// write loses the port from inside the gate.
class CTerminalLink : public CByteChannel {
 public:
  CTerminalLink();
  // Tests give the link a simulated USB bus; the program uses the system's.
  explicit CTerminalLink(CHidBus& bus);
  // The watcher watches the same bus and outlives the link.
  CTerminalLink(CHidBus& bus, CBusWatcher* pWatcher);
  virtual ~CTerminalLink();
  CTerminalLink(const CTerminalLink&) = delete;
  CTerminalLink& operator=(const CTerminalLink&) = delete;

  // Link object and ports.
  int Open(int nKind, int nNumber);
  // Opens the USB terminal that a listing found (this link's or another's):
  // each link of a parallel run opens its own terminal this way.
  int OpenTerminal(const CTerminalInfo& info);
  int Close();
  // Why the last Open failed, without the program's name (what standard
  // error said); empty after an Open that succeeded.
  std::string GetOpenFailure() const;
  // Whether Open says on standard error why it failed; a caller that says it
  // its own way (from GetOpenFailure) turns that off.
  void SetOpenFailuresSaid(bool bSaid) { m_bOpenFailuresSaid = bSaid; }

  // Receive ring.
  int ReadTimed(uint8_t* pDest, uint32_t nMax, int32_t* pCount, uint32_t nTimeoutMs) override;
  // The purge before a frame is written or an answer read again: drops what
  // has been received and not read. Output handed to the line is kept.
  void Purge() override;

  // Writing. Returns the bytes written; *pError receives 0, ERR_PORT_CLOSED or
  // ERR_WRITE_TIMEOUT.
  int32_t Write(int32_t nCount, const uint8_t* pBytes, int32_t* pError) override;

  // USB terminal discovery.
  int EnumerateTerminals();
  // Copies the description at nIndex (from 0) with its terminating zero; 0 on
  // success, -1 when the index is outside the list or the buffer is too small.
  int GetTerminalDescription(int nIndex, char* pBuffer, size_t nBufferSize);
  int GetMaxDescLen();
  // A copy of the list that EnumerateTerminals built.
  std::vector<CTerminalInfo> GetTerminals();
  // The terminals that the same listing found present but could not open.
  std::vector<CUnopenedTerminal> GetUnopenedTerminals();

  // The transfer protocol over this link, under the names the run uses.
  static int CheckReply(int nFlag, int nCode, const uint8_t* pBytes) {
    return CTerminalProtocol::CheckReply(nFlag, nCode, pBytes);
  }
  int CheckReplyHeader(const uint8_t* pBytes) { return m_protocol.CheckReplyHeader(pBytes); }
  int CheckBlock(const uint8_t* pBytes, uint32_t nCount) { return m_protocol.CheckBlock(pBytes, nCount); }
  // Reads the file whole (only a regular file) and sends it as the firmware;
  // a file that cannot be read to its last byte is not sent at all. With
  // pstrSha256, the SHA-256 of the bytes read (empty when none) goes there.
  int DownloadFile(const char* pszPath, std::string* pstrSha256 = nullptr);
  // Sends bytes already in memory as the firmware.
  int DownloadData(const uint8_t* pData, uint32_t nLength) { return m_protocol.DownloadData(pData, nLength); }
  int SendCommand(int nCode, const uint8_t* pData, uint32_t nLength) {
    return m_protocol.SendCommand(nCode, pData, nLength);
  }
  int ReceiveTransfer() { return m_protocol.ReceiveTransfer(); }
  int SendTimeStamp(const char* pszText) { return m_protocol.SendTimeStamp(pszText); }
  CTerminalProtocol& Protocol() { return m_protocol; }

  // State that the run and the tests look at.
  bool IsOpen() override { return m_gateUsage.IsOpen() && !m_bPortLost.load(); }
  int GetKind() const { return m_nKind; }
  const char* GetPortName() const { return m_szPortName; }
  // The bus the link lists and opens USB terminals on.
  CHidBus& Bus() { return *m_pBus; }
  // The watcher that lists the bus and tells removals; null: none. Set while
  // the link is closed; it watches the link's bus and outlives the link.
  void SetBusWatcher(CBusWatcher* pWatcher) { m_pWatcher = pWatcher; }
  CBusWatcher* BusWatcher() const { return m_pWatcher; }
  const std::vector<uint8_t>* GetReplyData() const { return m_protocol.GetReplyData(); }
  int GetReplyKind() const { return m_protocol.GetReplyKind(); }
  uint32_t GetReplyLength() const { return m_protocol.GetReplyLength(); }
  bool HasRing() const { return m_pRing != nullptr; }
  bool HasReaderThread() const { return m_hReaderThread.joinable(); }
  // Whether the bus watcher is to tell this link of its terminal's removal.
  bool IsWatchedForRemoval() const { return m_nSubscription.load() != 0; }
  uint32_t GetReadIndex() const { return m_nReadIndex.load(std::memory_order_acquire); }
  uint32_t GetWriteIndex() const { return m_nWriteIndex.load(std::memory_order_acquire); }
  void SetClock(CLocalClock& clock) { m_pClock = &clock; }
  // Why the link went away under the last transfer: the device hung up or
  // failed, or the USB terminal was unplugged (told by the bus watcher, or
  // found by a read or write that the device answered as gone).
  bool PortWasLost() const { return m_bPortLost.load(); }
  bool WasUnplugged() const { return m_bUnplugged.load(); }
  // Whether the last Open found its USB terminal claimed by another run.
  bool WasHeldByAnotherRun() const;
  // Why the last Open could not have its USB terminal (no error when it was
  // none of the device's), and whether the claim was refused rather than the open.
  CDeviceOpenError GetOpenError() const;
  bool OpenFailedOnClaim() const;
  void SetReadTimeout(uint32_t nTimeoutMs) { m_protocol.SetReadTimeout(nTimeoutMs); }

 private:
  void Reset();
  int OpenSerial(int nNumber, std::string& strPortName);
  int OpenUsb(int nNumber, std::string& strPortName);
  int OpenUsbTerminal(const CTerminalInfo& info, std::string& strPortName);
  int OpenLocked(int nKind, int nNumber, const CTerminalInfo* pInfo);
  // Says on standard error why Open failed, and keeps the text for GetOpenFailure.
  void NoteOpenFailure(const std::string& strText);
  int ConfigureSerial(CSerialPort* pPort);
  // Releases what Open set up; the caller holds m_mutexOpenClose.
  void ReleaseLocked();
  // Gives up the removal watching of an earlier opening; never under m_mutexOpenClose.
  void StopWatchingRemoval();

  void ReaderThread();
  void PutIntoRing(const uint8_t* pBytes, uint32_t nCount);
  // The port is gone for good: ends the waits on it (a pending write, the
  // reader, ReadTimed) now, rather than after the transfer's time-outs. From
  // the reader thread or from inside m_gateUsage, where the port is alive.
  void LosePort();

  // Creates what the link needs once its port is open; false, with the cause
  // on standard error, when something cannot be had.
  bool StartReader();
  // Asks the bus watcher to tell the open terminal's removal; under m_mutexOpenClose.
  void WatchForRemovalLocked(uint64_t nPlugIn);
  // The watcher's Close, on its thread: does nothing once the opening it was
  // asked for has been closed.
  void CloseFromWatcher(uint64_t nOpening);

  // Ring read index, moved by the main thread only.
  std::atomic<uint32_t> m_nReadIndex{0};
  std::string m_strDevicePath;
  int32_t m_nKind = 0;
  int32_t m_nMaxDescLen = 0;
  char m_szPortName[PORT_NAME_SIZE] = {};
  std::unique_ptr<CPort> m_pPort;
  // The USB terminal's claim for this link, from Open to Close.
  std::unique_ptr<CDeviceHold> m_pHold;
  std::vector<CTerminalInfo> m_terminals;
  std::vector<CUnopenedTerminal> m_unopened;
  uint32_t m_nRingSize = RING_SIZE;
  // Ring write index, moved by the reader thread only.
  std::atomic<uint32_t> m_nWriteIndex{0};
  std::unique_ptr<uint8_t[]> m_pRing;
  std::unique_ptr<CManualEvent> m_hDataReady;
  std::thread m_hReaderThread;
  CBusWatcher* m_pWatcher = nullptr;
  // The listings' watcher of a link given none; created by the first listing.
  std::unique_ptr<CBusWatcher> m_pOwnWatcher;
  // Counts the Opens and Closes, so that the watcher's Close of one opening
  // never reaches a later one. Under m_mutexOpenClose.
  uint64_t m_nOpening = 0;
  // The bus watcher's subscription for this opening; 0: none.
  std::atomic<uint64_t> m_nSubscription{0};
  uint64_t m_nPlugIn = 0;  // the open terminal's plug-in; under m_mutexOpenClose

  mutable std::mutex m_mutexOpenClose;
  std::string m_strOpenFailure;  // under m_mutexOpenClose
  bool m_bHeldByAnotherRun = false;  // under m_mutexOpenClose
  CDeviceOpenError m_openError;      // under m_mutexOpenClose
  bool m_bOpenFailedOnClaim = false;  // under m_mutexOpenClose
  bool m_bOpenFailuresSaid = true;
  std::mutex m_mutexTerminals;  // m_terminals, m_unopened, m_nMaxDescLen and the making of m_pOwnWatcher
  std::atomic<bool> m_bPortLost{false};
  std::atomic<bool> m_bUnplugged{false};
  CUsageGate m_gateUsage;
  CHidBus* m_pBus;
  CLocalClock* m_pClock;
  CTerminalProtocol m_protocol{*this};
};
