/*
 * Runs the terminal's side of upgrade sessions, one per call of RunSession. Its loop reads a
 * header, HandleHeader checks it and hands it to HandleRequest or HandleFirmware, and the step
 * they return decides whether to read another header, use one already read, or stop. All reads
 * fill the one buffer m_abFrame, so a frame lasts only until the next read. Findings go into the
 * caller's result through m_pResult, which is set only while a session runs.
 */
#include "sim/TerminalSim.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sim/SimFrames.h"
#include "sim/SimRequestRecord.h"

// gnu_printf: checked as the C99 formats (%zu) on MinGW too, whose printf they
// are. clang knows only printf, which it checks as C99 everywhere.
#if defined(__clang__)
#define SIM_FORMAT_ARCHETYPE printf
#else
#define SIM_FORMAT_ARCHETYPE gnu_printf
#endif

namespace {
// Text beyond 255 characters is cut off, so callers append hex dumps and collected faults outside
// of it.
std::string Format(const char* pszFormat, ...) __attribute__((format(SIM_FORMAT_ARCHETYPE, 1, 2)));
std::string Format(const char* pszFormat, ...) {
  char sz[256];
  va_list args;
  va_start(args, pszFormat);
  std::vsnprintf(sz, sizeof sz, pszFormat, args);
  va_end(args);
  return sz;
}

int64_t MsBetween(std::chrono::steady_clock::time_point tFrom, std::chrono::steady_clock::time_point tTo) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(tTo - tFrom).count();
}
}  // namespace

// m_line is built from m_config, as config has been moved from by then. Members are initialised in
// order of declaration, so m_config has to be declared before m_line.
CTerminalSim::CTerminalSim(CSimChannel& channel, CSimConfig config)
    : m_config(std::move(config)), m_line(channel, m_config.m_nBaud, m_config.m_nFrameGapMs, m_bStop) {}

// False means that the line went away before the session had a first header; any later end yields
// true, with the reason in result.m_strEnd.
bool CTerminalSim::RunSession(CSimSessionResult& result) {
  result = CSimSessionResult{};
  m_pResult = &result;
  m_bLineGone = false;
  m_bHadRequest = false;
  m_bQuietExpected = false;

  EFrame frame;
  // The last session may have ended on a header that belongs to this one. It is put back in
  // m_abFrame as if just read, and nothing is awaited from the line.
  if (m_bHeaderKept) {
    m_bHeaderKept = false;
    std::memcpy(m_abFrame, m_abKeptHeader, HEADER_FRAME_SIZE);
    m_nFrameSize = HEADER_FRAME_SIZE;
    frame = FRAME_HEADER;
  } else {
    frame = ReadFrame(0, "header", -1);
    if (frame == FRAME_CLOSED) {
      m_pResult = nullptr;
      return false;
    }
  }
  for (;;) {
    EStep step;
    if (frame == FRAME_BROKEN) {
      // Cut short: answered as a header that fails its checks.
      m_line.Drain();
      Send(SimHeaderReply(0, 1), "header reply, refused");
      step = STEP_NEXT_HEADER;
    } else {
      step = HandleHeader();
    }
    // The results of some Sends are ignored on the way here, so the flag set by Closed is what
    // stops the loop.
    if (m_bLineGone || step == STEP_END) break;
    // A transfer was broken off by a header, which still lies in m_abFrame; reading again would
    // lose it.
    if (step == STEP_HAVE_HEADER) {
      frame = FRAME_HEADER;
      continue;
    }
    frame = ReadFrame(0, "header", m_config.m_nIdleTimeoutMs);
    if (frame == FRAME_CLOSED) break;
    if (frame == FRAME_NONE) {
      // A host whose firmware file could not be read sends nothing after the
      // time-stamp request: no fault of the protocol.
      result.m_strEnd = m_bHadRequest ? "no firmware transfer followed" : "the host sent no further header";
      break;
    }
  }
  // A drain that fails ends the session without passing through Closed and may leave no text.
  if (result.m_strEnd.empty()) result.m_strEnd = "ended";
  m_pResult = nullptr;
  return true;
}

// Reads the next frame when either a block or a header may come. The first byte decides: FRAME_ESC
// means a header, anything else a block of nBlockSize bytes, whose faults the caller finds. With
// nBlockSize 0 only a header is possible. Silence is no deviation here; the caller judges it.
CTerminalSim::EFrame CTerminalSim::ReadFrame(size_t nBlockSize, const std::string& strWhat, int nTimeoutMs) {
  uint8_t nFirst = 0;
  CSimLine::EResult r = m_line.ReadFirst(nFirst, nTimeoutMs);
  if (r == CSimLine::LINE_NOTHING) return FRAME_NONE;
  if (r != CSimLine::LINE_OK) {
    Closed(r);
    return FRAME_CLOSED;
  }
  // Done once a first byte is there, as the check compares the time of its arrival.
  CheckQuiet();
  const bool bHeader = nBlockSize == 0 || nFirst == FRAME_ESC;
  const size_t nSize = bHeader ? HEADER_FRAME_SIZE : nBlockSize;
  const std::string strFrame = bHeader ? "header" : strWhat;
  return ReadFrameRest(nFirst, nSize, strFrame, bHeader ? FRAME_HEADER : FRAME_BLOCK);
}

// Reads the host's answer to a frame of the terminal. Unlike in ReadFrame, silence is a deviation,
// since the host owes an answer, and the first byte does not change the size expected.
CTerminalSim::EFrame CTerminalSim::ReadAnswer(size_t nSize, const std::string& strWhat) {
  uint8_t nFirst = 0;
  CSimLine::EResult r = m_line.ReadFirst(nFirst, m_config.m_nAnswerTimeoutMs);
  if (r == CSimLine::LINE_NOTHING) {
    Deviation(Format("no %s within %d ms", strWhat.c_str(), m_config.m_nAnswerTimeoutMs));
    return FRAME_NONE;
  }
  if (r != CSimLine::LINE_OK) {
    Closed(r);
    return FRAME_CLOSED;
  }
  return ReadFrameRest(nFirst, nSize, strWhat, FRAME_ANSWER);
}

CTerminalSim::EFrame CTerminalSim::ReadFrameRest(uint8_t nFirst, size_t nSize, const std::string& strWhat,
                                                 EFrame eWhole) {
  m_abFrame[0] = nFirst;
  size_t nGot = 0;
  CSimLine::EResult r = m_line.ReadRest(m_abFrame + 1, nSize - 1, nGot);
  // The first byte was read apart and has to be counted: with nSize 13 and nGot 4, the text says 5
  // of 13 bytes.
  m_nFrameSize = 1 + nGot;
  if (r == CSimLine::LINE_INCOMPLETE) {
    Deviation(Format("%s cut short: %zu of %zu bytes arrived: ", strWhat.c_str(), m_nFrameSize, nSize) +
              SimHex(m_abFrame, m_nFrameSize));
    return FRAME_BROKEN;
  }
  if (r != CSimLine::LINE_OK) {
    Closed(r);
    return FRAME_CLOSED;
  }
  Trace("host: " + strWhat + ": " + SimHex(m_abFrame, m_nFrameSize));
  return eWhole;
}

// Traced before the write, so a frame that could not be sent shows up too. On false, Closed has
// already recorded the end.
bool CTerminalSim::Send(const std::vector<uint8_t>& abFrame, const std::string& strWhat) {
  Trace("terminal: " + strWhat + ": " + SimHex(abFrame));
  CSimLine::EResult r = m_line.Write(abFrame.data(), abFrame.size());
  if (r == CSimLine::LINE_OK) return true;
  Closed(r);
  return false;
}

// m_bLineGone is set even without a result to write to. The text replaces any earlier m_strEnd, so
// the loss of the line is what gets reported.
void CTerminalSim::Closed(CSimLine::EResult r) {
  m_bLineGone = true;
  if (!m_pResult) return;
  m_pResult->m_bLineClosed = true;
  m_pResult->m_strEnd = r == CSimLine::LINE_STOPPED ? "stopped" : "the line closed";
}

// Every deviation is traced, but the list stops growing at SIM_DEVIATIONS_MAX + 1 entries, the
// last of which is the note that more followed.
void CTerminalSim::Deviation(const std::string& strText) {
  Trace("HOST DEVIATION: " + strText);
  if (!m_pResult) return;
  std::vector<std::string>& deviations = m_pResult->m_deviations;
  if (deviations.size() < SIM_DEVIATIONS_MAX) {
    deviations.push_back(strText);
  } else if (deviations.size() == SIM_DEVIATIONS_MAX) {
    deviations.push_back("further deviations not listed");
  }
}

void CTerminalSim::Trace(const std::string& strText) {
  if (m_config.m_fnTrace) m_config.m_fnTrace(strText);
}

// Arms a check that the next frame comes no sooner than a host waiting for its answer would send
// it. With a time-out of 5000 ms, a first byte earlier than 4000 ms after tFrom is a deviation.
void CTerminalSim::ExpectQuiet(CClock::time_point tFrom, const std::string& strWhat) {
  m_bQuietExpected = true;
  // Four fifths of the time-out: the host's clock started before the
  // terminal's, a little.
  m_tQuietUntil = tFrom + std::chrono::milliseconds(m_config.m_nHostTimeoutMs * 4 / 5);
  m_strQuietWhat = strWhat;
  m_tQuietFrom = tFrom;
}

void CTerminalSim::CheckQuiet() {
  if (!m_bQuietExpected) return;
  // Disarmed before the test, so one expectation judges one frame only.
  m_bQuietExpected = false;
  const CClock::time_point tFirst = m_line.FirstByteTime();
  if (tFirst >= m_tQuietUntil) return;
  Deviation(Format(
      "%s came %lld ms after the frame it followed: the host did not wait out its answer time-out of %d ms",
      m_strQuietWhat.c_str(), static_cast<long long>(MsBetween(m_tQuietFrom, tFirst)), m_config.m_nHostTimeoutMs));
}

// Checks the header in m_abFrame and acts on its command code. The checksum covers bytes 0 to 10
// and follows in bytes 11 and 12, low byte first. Wrong markers or a wrong sum refuse the header;
// a wrong status byte or byte 3 is recorded, but the header is still used.
CTerminalSim::EStep CTerminalSim::HandleHeader() {
  const uint8_t* p = m_abFrame;
  std::string strBad;
  if (p[0] != FRAME_ESC || p[1] != FRAME_STX) strBad += Format("; opens with %02X %02X, not 1B 02", p[0], p[1]);
  if (p[9] != FRAME_STX || p[10] != FRAME_ESC)
    strBad += Format("; bytes 9 and 10 are %02X %02X, not 02 1B", p[9], p[10]);
  const uint16_t nSum = Sum16(p, 11);
  if (LoadLe16(p + 11) != nSum) strBad += Format("; checksum %04X, not %04X", LoadLe16(p + 11), nSum);
  if (!strBad.empty()) {
    Deviation("header " + SimHex(p, HEADER_FRAME_SIZE) + strBad);
    // After bad framing the position in the stream is uncertain, so the line is emptied before the
    // refusal invites a new header.
    if (m_line.Drain() != CSimLine::LINE_OK) return STEP_END;
    Send(SimHeaderReply(0, 1), "header reply, refused");
    return STEP_NEXT_HEADER;
  }
  if (p[2] != 1) Deviation(Format("header status byte %u, not 1", p[2]));
  if (p[3] != 0) Deviation(Format("header byte 3 is %u, not 0", p[3]));
  const int nCode = p[4];
  const uint32_t nLength = LoadLe32(p + 5);
  if (nCode == CMD_REQUEST) return HandleRequest(nLength);
  if (nCode == CMD_FIRMWARE) return HandleFirmware(nLength);
  Deviation(Format("header with command code %d: the host sends only %d and %d", nCode, CMD_REQUEST, CMD_FIRMWARE));
  Send(SimHeaderReply(0, 1), "header reply, refused");
  return STEP_NEXT_HEADER;
}

// The header has already left the line, so without this copy the next RunSession would wait for
// one that does not come again.
void CTerminalSim::KeepHeaderForNextSession() {
  std::memcpy(m_abKeptHeader, m_abFrame, HEADER_FRAME_SIZE);
  m_bHeaderKept = true;
}

// Handles the time-stamp request: receives the record, checks it and sends the reply. A session
// takes one request; a second one belongs to the next upgrade and ends this session.
CTerminalSim::EStep CTerminalSim::HandleRequest(uint32_t nLength) {
  if (m_bHadRequest) {
    KeepHeaderForNextSession();
    m_pResult->m_strEnd = "no firmware transfer followed; a new time-stamp request began the next upgrade";
    return STEP_END;
  }
  m_bHadRequest = true;
  // Recorded only: the transfer goes on with the length announced, and the record's size is
  // checked again at the end.
  if (nLength != TIME_STAMP_RECORD_SIZE) {
    Deviation(Format("time-stamp request of %u bytes, not %u", nLength, TIME_STAMP_RECORD_SIZE));
  }
  if (m_config.m_faults.m_bIgnoreRequest) {
    Trace("fault: no answer to the time-stamp request");
    // Counted from the host's last byte, as the terminal sends nothing.
    ExpectQuiet(m_line.LastByteTime(), "the header after the unanswered time-stamp request");
    return STEP_NEXT_HEADER;
  }
  std::vector<uint8_t> abRecord;
  switch (ReceiveTransfer(CMD_REQUEST, nLength, abRecord)) {
    case TRANSFER_DONE:
      break;
    // A failed request does not end the session; the host may still go on to the firmware.
    case TRANSFER_FAILED:
      Trace("time-stamp request ended: " + m_strTransferEnd);
      return STEP_NEXT_HEADER;
    case TRANSFER_HEADER:
      return STEP_HAVE_HEADER;
    case TRANSFER_IDLE:
    case TRANSFER_HUNG_UP:
      m_pResult->m_strEnd = m_strTransferEnd;
      return STEP_END;
    case TRANSFER_CLOSED:
      return STEP_END;
  }
  // The blocks have been accepted by now, so a bad record adds deviations without stopping the
  // reply.
  for (const std::string& strProblem : CheckTimeStampRecord(abRecord)) Deviation(strProblem);
  m_pResult->m_bTimeStamp = true;
  // Bytes 1 to 14 are the characters. A shorter record gives what it has: 10 bytes give 9
  // characters. The test keeps begin() + 1 valid for an empty record.
  if (abRecord.size() > 1)
    m_pResult->m_strTimeStamp.assign(abRecord.begin() + 1, abRecord.begin() + std::min<size_t>(abRecord.size(), 15));
  if (m_config.m_faults.m_bNoReply) {
    Trace("fault: no reply transfer");
    ExpectQuiet(CClock::now(), "the header after a time-stamp request left without reply");
    return STEP_NEXT_HEADER;
  }
  SendReply();
  // SendReply returns nothing, so m_bLineGone has to tell whether the line was lost during it.
  return m_bLineGone ? STEP_END : STEP_NEXT_HEADER;
}

// Receives the firmware straight into the result, so a transfer that breaks off still leaves the
// accepted blocks there, and the sum covers just those. Whatever the outcome, the session ends
// here.
CTerminalSim::EStep CTerminalSim::HandleFirmware(uint32_t nLength) {
  CSimSessionResult& result = *m_pResult;
  result.m_bFirmwareHeader = true;
  result.m_nFirmwareLength = nLength;
  ETransfer end = ReceiveTransfer(CMD_FIRMWARE, nLength, result.m_abFirmware);
  result.m_nFirmwareSum = SimByteSum32(result.m_abFirmware.data(), result.m_abFirmware.size());
  switch (end) {
    case TRANSFER_DONE:
      result.m_bFirmwareComplete = true;
      result.m_strEnd = "firmware received whole";
      break;
    case TRANSFER_HEADER:
      // The host dropped this transfer and started over; its header opens the next session.
      KeepHeaderForNextSession();
      result.m_strEnd = m_strTransferEnd + "; its next header began the next upgrade";
      break;
    case TRANSFER_FAILED:
    case TRANSFER_IDLE:
    case TRANSFER_HUNG_UP:
      result.m_strEnd = m_strTransferEnd;
      break;
    case TRANSFER_CLOSED:
      break;
  }
  return STEP_END;
}
