#pragma once

#include "protocol/Frames.h"

// What the simulated terminal does wrong on demand. Blocks are block indexes
// of the transfer the fault acts on, counted from 0; -1 switches a fault off.
// Header and block faults act on the transfer whose command code is
// m_nTargetCode; the reply faults act on the reply transfer.
struct CSimFaults {
  int m_nTargetCode = CMD_FIRMWARE;

  bool m_bRefuseHeader = false;  // the HeaderReply carries status 0
  int m_nHeaderResult = 0;       // result byte of the HeaderReply

  int m_nAckStatusBlock = -1;  // the block is answered with m_nAckStatus...
  int m_nAckStatus = 1;
  bool m_bAckStatusAlways = false;  // ...on every send of it, not only the first

  int m_nWrongCodeBlock = -1;  // the first answer carries the command code plus 1

  int m_nSilentBlock = -1;  // the first m_nSilentTries sends of the block get no answer
  int m_nSilentTries = 1;

  int m_nPartialAckBlock = -1;  // the first answer stops after m_nPartialAckBytes bytes
  int m_nPartialAckBytes = 3;

  int m_nHangUpBlock = -1;  // the line is closed once the block has arrived, unanswered

  int m_nCorruptReplyBlock = -1;  // the first send of this reply block has a wrong checksum
  bool m_bIgnoreRequest = false;  // the time-stamp request's header gets no answer at all
  bool m_bNoReply = false;        // the request is taken, but no reply transfer follows
};
