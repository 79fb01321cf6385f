#pragma once

#include <cstdint>

// What the last sending transfer did, for the reasons and the summary that
// the run gives a person.
struct CTransferReport {
  enum EEnd {
    END_NONE,              // not started, or under way
    END_DONE,              // every block accepted
    END_CHANNEL,           // the channel was closed or failed, or a write timed out
    END_HEADER_SILENT,     // no HeaderReply came
    END_HEADER_REFUSED,    // the HeaderReply refused the transfer or carried a failing result
    END_HEADER_MALFORMED,  // the HeaderReply came whole but its frame or checksum was wrong
    END_BLOCK,             // a block was not accepted
  };
  EEnd m_eEnd = END_NONE;
  int m_nCode = 0;
  uint32_t m_nLength = 0;
  uint32_t m_nBlocksAccepted = 0;
  uint32_t m_nResends = 0;
  // The HeaderReply's status and result bytes, -1 when none came whole.
  int m_nHeaderStatus = -1;
  int m_nHeaderResult = -1;
  // For END_BLOCK: the block's index, its read time-outs in a row at the end,
  // and the last status the terminal answered for it (-1: none).
  uint32_t m_nFailedBlock = 0;
  int m_nTimeouts = 0;
  int m_nLastStatus = -1;
};
