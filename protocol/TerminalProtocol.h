#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/ByteChannel.h"
#include "protocol/Timeouts.h"
#include "protocol/TransferObserver.h"
#include "protocol/TransferReport.h"

// The transfer protocol of a KT-7R terminal over a byte channel: the frame
// checks, sending a command with its data, and receiving a reply transfer.
// It holds the state of the last reply transfer.
class CTerminalProtocol {
 public:
  explicit CTerminalProtocol(CByteChannel& channel) : m_channel(channel) {}
  CTerminalProtocol(const CTerminalProtocol&) = delete;
  CTerminalProtocol& operator=(const CTerminalProtocol&) = delete;

  // Frames and checksums.
  static int CheckReply(int nFlag, int nCode, const uint8_t* pBytes);
  int CheckReplyHeader(const uint8_t* pBytes);
  int CheckBlock(const uint8_t* pBytes, uint32_t nCount);

  // Sending a transfer: the firmware (code 12) whole, or any command.
  int DownloadData(const uint8_t* pData, uint32_t nLength);
  int SendCommand(int nCode, const uint8_t* pData, uint32_t nLength);
  int ExchangeHeader(int nCode, uint32_t nLength);
  int SendBlocks(int nCode, const uint8_t* pData, uint32_t nLength);

  // Receiving a reply transfer.
  int ReceiveTransfer();
  int SendAnswer(int nFlag, int nValue);
  int StoreBlock(uint32_t nCount);
  int SendTimeStamp(const char* pszText);

  const std::vector<uint8_t>* GetReplyData() const { return m_pReplyData.get(); }
  int GetReplyKind() const { return m_nReplyKind; }
  uint32_t GetReplyLength() const { return m_nReplyLength; }
  int GetBlockCount() const { return m_nBlockCount; }
  const uint8_t* GetBlock() const { return m_abBlock; }
  // What the last sending transfer did.
  const CTransferReport& GetReport() const { return m_report; }
  // Whether the last time-stamp request was answered and its reply received.
  bool TimeStampAnswered() const { return m_bTimeStampAnswered; }
  // Who hears of each block; the plain dots unless set (null: the dots again).
  void SetObserver(CTransferObserver* pObserver) { m_pObserver = pObserver != nullptr ? pObserver : &m_dots; }

  // How long each read waits for the terminal. Tests shorten it so that
  // silences cost little; the program keeps READ_TIMEOUT_MS.
  void SetReadTimeout(uint32_t nTimeoutMs) { m_nReadTimeoutMs = nTimeoutMs; }

  // Largest reply transfer the host accepts; more is refused with ERR_REPLY_TOO_LARGE.
  static constexpr uint32_t REPLY_LENGTH_MAX = 16u * 1024 * 1024;
  // Writes and read-agains one block may take before the transfer gives up
  // with ERR_RETRIES: a terminal that keeps answering without ever accepting
  // the block is not stopped by the failure counter.
  static constexpr int BLOCK_TRIES_MAX = 100;

 private:
  int ReadExactly(uint8_t* pBuffer, uint32_t nExpected);

  CByteChannel& m_channel;
  int32_t m_nReplyKind = 0;
  int32_t m_nBlockCount = 0;
  uint8_t m_abBlock[1024] = {};
  std::unique_ptr<std::vector<uint8_t>> m_pReplyData;
  uint32_t m_nReplyLength = 0;
  uint32_t m_nReadTimeoutMs = READ_TIMEOUT_MS;
  CTransferReport m_report;
  bool m_bTimeStampAnswered = false;
  CDotsObserver m_dots;
  CTransferObserver* m_pObserver = &m_dots;
};
