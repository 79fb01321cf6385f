#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What one upgrade session brought: from the host's first header to the end of
// the firmware transfer, or to the host falling silent.
struct CSimSessionResult {
  uint32_t m_nBlocksReceived = 0;  // DataBlocks read from the host, resends included
  uint32_t m_nResends = 0;         // of them, blocks the host sent again

  bool m_bTimeStamp = false;   // a request record arrived whole
  std::string m_strTimeStamp;  // its 14 characters, as received
  uint32_t m_nReplyBlocksSent = 0;
  bool m_bReplyAccepted = false;  // the host accepted the whole reply transfer

  bool m_bFirmwareHeader = false;     // a firmware header was accepted
  uint32_t m_nFirmwareLength = 0;     // as the header announced it
  std::vector<uint8_t> m_abFirmware;  // the payloads accepted, in order
  uint32_t m_nFirmwareSum = 0;        // 32-bit byte sum of m_abFirmware
  bool m_bFirmwareComplete = false;

  bool m_bHungUp = false;  // the terminal closed its end; the owner must close the line
  // The session ended with the host still waiting out its answer time-out for
  // a frame the terminal did not answer (whole): the line should stay up that long.
  bool m_bAnswerWithheld = false;
  bool m_bLineClosed = false;  // the line went away, or the terminal was stopped
  std::string m_strEnd;        // how the session ended

  // Every way in which the host broke the protocol. Any entry fails the host.
  std::vector<std::string> m_deviations;

  bool HasDeviations() const { return !m_deviations.empty(); }
  // One line: blocks, resends, time stamp, firmware length and checksum, end.
  std::string Summary() const;
};

// The 32-bit sum of the bytes, each 0..255, wrapping.
uint32_t SimByteSum32(const uint8_t* pBytes, size_t nCount);
