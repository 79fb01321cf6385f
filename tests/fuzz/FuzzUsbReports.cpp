// A USB terminal's input reports as the link takes them apart (CUsbPort),
// any report identifier, length byte, payload and outcome of the read, and
// the frames they carry read by the reply and send transfers; the host's
// frames cut into output reports on the way back.
//
// Properties: the bytes handed on are exactly the payloads of the reports
// whose length byte is 1 to 63, in order, each read one report's; a failed
// read ends the reading, and only a device gone counts as removed; every
// output report carries 1 to 63 bytes of the frame, in order, zeros after;
// a transfer over the reports succeeds only when the last bytes read from
// them were an accepting reply.

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/QuietObserver.h"
#include "link/Port.h"
#include "link/TerminalLink.h"
#include "link/UsbPort.h"
#include "platform/LocalClock.h"
#include "protocol/Frames.h"
#include "protocol/ResultCodes.h"
#include "protocol/TerminalProtocol.h"
#include "support/FrameBuilders.h"

namespace {

using CReport = std::array<uint8_t, HID_REPORT_SIZE>;

struct CScriptedReport {
  EHidIo m_eIo = HID_IO_DONE;
  CReport m_report{};
};

// A terminal's HID device playing the fuzzer's reports. Once they are all
// read it wakes the port, as a Close would: a read then ends instead of
// waiting for reports that never come.
class CReportDevice : public CHidDevice {
 public:
  explicit CReportDevice(std::vector<CScriptedReport> reports) : m_reports(std::move(reports)) {}
  void SetPort(CPort* pPort) { m_pPort = pPort; }

  bool GetProductString(std::wstring& strProduct) override {
    strProduct = L"KT-7R";
    return true;
  }
  bool GetSerialNumberString(std::wstring& strSerial) override {
    strSerial = L"1";
    return true;
  }
  EHidIo WriteReport(const uint8_t (&abReport)[HID_REPORT_SIZE]) override {
    CReport report;
    std::copy(abReport, abReport + HID_REPORT_SIZE, report.begin());
    m_written.push_back(report);
    return HID_IO_DONE;
  }
  EHidIo ReadReport(uint8_t (&abReport)[HID_REPORT_SIZE], int) override {
    if (m_nNext >= m_reports.size()) {
      if (m_pPort != nullptr) m_pPort->Wake();
      return HID_IO_TIMEOUT;
    }
    const CScriptedReport& next = m_reports[m_nNext++];
    if (next.m_eIo == HID_IO_DONE) std::copy(next.m_report.begin(), next.m_report.end(), abReport);
    return next.m_eIo;
  }

  const std::vector<CReport>& Written() const { return m_written; }

 private:
  std::vector<CScriptedReport> m_reports;
  size_t m_nNext = 0;
  CPort* m_pPort = nullptr;
  std::vector<CReport> m_written;
};

std::vector<CScriptedReport> ReadReports(CFuzzInput& input) {
  std::vector<CScriptedReport> reports;
  while (!input.Empty() && reports.size() < 256) {
    CScriptedReport item;
    const uint8_t nHead = input.Byte();
    // Mostly reports; now and then a read that times out, fails or finds the device gone.
    item.m_eIo = (nHead & 0xE0) != 0xE0 ? HID_IO_DONE : static_cast<EHidIo>(1 + (nHead & 3) % 3);
    item.m_report[0] = (nHead & 0x10) != 0 ? input.Byte() : 0;
    item.m_report[1] = input.Byte();
    const std::vector<uint8_t> payload = input.Bytes(std::min<size_t>(item.m_report[1], HID_REPORT_PAYLOAD_MAX));
    std::copy(payload.begin(), payload.end(), item.m_report.begin() + 2);
    reports.push_back(item);
  }
  return reports;
}

// The byte channel of a link over the port alone, read on the caller's
// thread: the reader thread's work done in place. Reads time out at once.
class CPortChannel : public CByteChannel {
 public:
  explicit CPortChannel(CUsbPort& port) : m_port(port) {}
  int32_t Write(int32_t nCount, const uint8_t* pBytes, int32_t* pError) override {
    *pError = 0;
    const int32_t nWritten = m_port.Write(pBytes, nCount, pError, m_clock);
    m_abWritten.insert(m_abWritten.end(), pBytes, pBytes + std::max<int32_t>(nWritten, 0));
    return nWritten;
  }
  int ReadTimed(uint8_t* pDest, uint32_t nMax, int32_t* pCount, uint32_t) override {
    if (m_abUnread.empty() && !m_bGone) {
      uint8_t abBuffer[READER_BUFFER_SIZE];
      uint32_t nRead = 0;
      if (m_port.Read(abBuffer, sizeof abBuffer, nRead) == CPort::READ_BYTES)
        m_abUnread.insert(m_abUnread.end(), abBuffer, abBuffer + nRead);
      else
        m_bGone = true;
    }
    *pCount = 0;
    if (m_abUnread.empty()) return ERR_READ_TIMEOUT;
    const size_t n = std::min<size_t>(nMax, m_abUnread.size());
    std::copy_n(m_abUnread.begin(), n, pDest);
    m_abRead.insert(m_abRead.end(), m_abUnread.begin(), m_abUnread.begin() + static_cast<std::ptrdiff_t>(n));
    m_abUnread.erase(m_abUnread.begin(), m_abUnread.begin() + static_cast<std::ptrdiff_t>(n));
    *pCount = static_cast<int32_t>(n);
    return 0;
  }
  void Purge() override { m_abUnread.clear(); }
  bool IsOpen() override { return !m_bGone || !m_abUnread.empty(); }

  std::vector<uint8_t> m_abRead;     // every byte the protocol read
  std::vector<uint8_t> m_abWritten;  // every byte the port took

 private:
  CUsbPort& m_port;
  CSystemClock m_clock;
  std::vector<uint8_t> m_abUnread;
  bool m_bGone = false;
};

bool IsGoodReport(const CScriptedReport& item) {
  return item.m_eIo == HID_IO_DONE && item.m_report[1] >= 1 && item.m_report[1] <= HID_REPORT_PAYLOAD_MAX;
}

// Each read hands on the next good report's payload whole; the first failed
// read ends it.
void CheckReads(const std::vector<CScriptedReport>& reports, uint32_t nMax) {
  auto pOwned = std::make_unique<CReportDevice>(reports);
  CReportDevice* pDevice = pOwned.get();
  CUsbPort port(std::move(pOwned));
  if (!port.IsValid()) return;
  pDevice->SetPort(&port);
  size_t nNext = 0;
  for (;;) {
    uint8_t abBuffer[READER_BUFFER_SIZE];
    uint32_t nRead = 0;
    const CPort::ERead eRead = port.Read(abBuffer, nMax, nRead);
    while (nNext < reports.size() && reports[nNext].m_eIo != HID_IO_FAILED && reports[nNext].m_eIo != HID_IO_GONE &&
           !IsGoodReport(reports[nNext]))
      ++nNext;
    if (nNext == reports.size()) {
      FUZZ_CHECK(eRead == CPort::READ_WOKEN && nRead == 0 && !port.WasRemoved());
      return;
    }
    const CScriptedReport& item = reports[nNext++];
    if (!IsGoodReport(item)) {
      FUZZ_CHECK(eRead == CPort::READ_GONE);
      FUZZ_CHECK(port.WasRemoved() == (item.m_eIo == HID_IO_GONE));
      return;
    }
    FUZZ_CHECK(eRead == CPort::READ_BYTES);
    FUZZ_CHECK(nRead == std::min<uint32_t>(item.m_report[1], nMax));
    FUZZ_CHECK(std::equal(abBuffer, abBuffer + nRead, item.m_report.begin() + 2));
  }
}

// What the host wrote came out in reports of 1 to 63 bytes, whole and in order.
void CheckWritten(const CReportDevice& device, const std::vector<uint8_t>& abSent) {
  std::vector<uint8_t> abJoined;
  for (const CReport& report : device.Written()) {
    FUZZ_CHECK(report[0] == 0);
    FUZZ_CHECK(report[1] >= 1 && report[1] <= HID_REPORT_PAYLOAD_MAX);
    abJoined.insert(abJoined.end(), report.begin() + 2, report.begin() + 2 + report[1]);
    FUZZ_CHECK(std::all_of(report.begin() + 2 + report[1], report.end(), [](uint8_t b) { return b == 0; }));
  }
  FUZZ_CHECK(abJoined == abSent);
}

void CheckTransfer(const std::vector<CScriptedReport>& reports, bool bReceive, uint32_t nLength, int nCode) {
  auto pOwned = std::make_unique<CReportDevice>(reports);
  CReportDevice* pDevice = pOwned.get();
  CUsbPort port(std::move(pOwned));
  if (!port.IsValid()) return;
  pDevice->SetPort(&port);
  CPortChannel channel(port);
  CTerminalProtocol protocol(channel);
  CQuietObserver quiet;
  protocol.SetObserver(&quiet);
  const std::vector<uint8_t>& read = channel.m_abRead;
  if (bReceive) {
    const int r = protocol.ReceiveTransfer();
    if (r == 0) {
      const uint32_t nReplyLength = protocol.GetReplyLength();
      const uint32_t nBlocks = nReplyLength == 0 ? 1 : (nReplyLength + BLOCK_PAYLOAD_MAX - 1) / BLOCK_PAYLOAD_MAX;
      const uint32_t nPayload = nReplyLength == 0 ? 0 : nReplyLength - (nBlocks - 1) * BLOCK_PAYLOAD_MAX;
      FUZZ_CHECK(read.size() >= nPayload + DATA_BLOCK_OVERHEAD);
      const std::vector<uint8_t> last(read.end() - (nPayload + DATA_BLOCK_OVERHEAD), read.end());
      FUZZ_CHECK(last == DataBlockFrame(nBlocks - 1, last.data() + 5, nPayload));
    }
  } else {
    std::vector<uint8_t> data(nLength);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    const int r = protocol.SendCommand(nCode, data.data(), nLength);
    if (r == 0) {
      FUZZ_CHECK(read.size() >= BLOCK_ACK_SIZE);
      FUZZ_CHECK(std::vector<uint8_t>(read.end() - BLOCK_ACK_SIZE, read.end()) == TerminalBlockAck(nCode, 0));
    }
  }
  CheckWritten(*pDevice, channel.m_abWritten);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  CFuzzInput input(pData, nSize);
  const uint8_t nMode = input.Byte();
  switch (nMode % 3) {
    case 0: {
      // The reader's buffer, or a smaller one that a report does not fit.
      const uint32_t nMax = (nMode & 0x80) != 0 ? 1 + input.Byte() % HID_REPORT_PAYLOAD_MAX : READER_BUFFER_SIZE;
      CheckReads(ReadReports(input), nMax);
      break;
    }
    case 1:
      CheckTransfer(ReadReports(input), true, 0, 0);
      break;
    default: {
      static constexpr int CODES[4] = {4, 12, 9, 11};
      const int nCode = CODES[input.Byte() % 4];
      const uint32_t nLength = input.Le16() % (3 * BLOCK_PAYLOAD_MAX);
      CheckTransfer(ReadReports(input), false, nLength, nCode);
      break;
    }
  }
  return 0;
}
