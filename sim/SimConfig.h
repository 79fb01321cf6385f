#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "protocol/Frames.h"
#include "sim/SimFaults.h"

// Largest reply the simulated terminal offers.
constexpr uint32_t SIM_REPLY_LENGTH_MAX = 1u << 20;
// The host's answer time-out as the protocol fixes it. Stated here on its own,
// not taken from the host's code, so that a host that waits less shows as a
// deviation.
constexpr int SIM_HOST_TIMEOUT_MS = 3000;

// How the simulated terminal behaves. The defaults are a healthy terminal.
struct CSimConfig {
  CSimFaults m_faults;
  // Wire pacing of both directions at this rate, 8N1; 0 paces nothing.
  uint32_t m_nBaud = 0;
  // The reply transfer that answers the time-stamp request: its kind and the
  // length of its data, whose byte i is SimReplyByte(i).
  int m_nReplyKind = REPLY_KIND_DATA;
  uint32_t m_nReplyLength = 1;
  // A host silent this long where it owes a frame has left the upgrade.
  int m_nIdleTimeoutMs = 8000;
  // The host's answer time-out: a host that resends before most of it has
  // passed since an answer it never got did not wait for that answer.
  int m_nHostTimeoutMs = SIM_HOST_TIMEOUT_MS;
  // Longest wait for the host's answers in the reply transfer.
  int m_nAnswerTimeoutMs = 5000;
  // Longest pause between two bytes of one frame.
  int m_nFrameGapMs = 1000;
  // After an answer with the wrong command code: how long the terminal waits,
  // seeing the host read again, before it sends the right answer.
  int m_nWrongCodeFollowUpMs = 300;
  // Called with a line for every frame and every event, when set; runs on the
  // terminal's thread.
  std::function<void(const std::string&)> m_fnTrace;
};

inline uint8_t SimReplyByte(uint32_t nIndex) { return static_cast<uint8_t>(nIndex); }
