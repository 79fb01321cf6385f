#pragma once

#include <cstdint>

class CHidBus;
class CRunStop;
class CUpgradeLog;

// What a run works with, made by the main function (or a test) and handed
// down: the USB bus, the upgrade log and the stop. The run's settings are in
// its plan (app/cli/RunPlan.h); nothing here is the run's state.
struct CRunContext {
  CHidBus* m_pBus = nullptr;
  CUpgradeLog* m_pLog = nullptr;  // null without --log
  CRunStop* m_pStop = nullptr;
  // How long a link waits for each answer; 0: the protocol's own time-out.
  // Tests shorten it.
  uint32_t m_nReadTimeoutMs = 0;
};
