#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "app/cli/RunPlan.h"
#include "app/record/UpgradeLog.h"
#include "app/stop/RunStop.h"
#include "app/upgrade/RunContext.h"
#include "sim/SimHidBus.h"
#include "support/SimUsbTerminal.h"
#include "support/TempFolder.h"

// The download run in-process on a simulated bus, with its upgrade log: the
// plan of `FILE -USB`, a firmware of 3000 bytes, the log open in a folder of
// the test's.
class UsbRunFixture : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The dots of one terminal: the time-stamp request's block, then the firmware's.
  std::string Dots() const;
  std::string Start() const;
  // The terminal was upgraded once, byte for byte, without deviations.
  bool Upgraded(CSimUsbTerminal& terminal);
  std::vector<nlohmann::json> Records() const;
  // The records by the serial number in their port, in the log's order.
  std::vector<nlohmann::json> RecordsOf(const std::string& strSerial) const;

  CTempFolder m_folder;
  std::vector<uint8_t> m_firmware;
  std::string m_strFirmware;
  std::string m_strLog;
  CUpgradeLog m_log;
  CSimHidBus m_bus;
  // The command line's results for `FILE -USB`, which a test may change before the run.
  CRunPlan m_plan;
  CRunStop m_stop;
  CRunContext Context() { return CRunContext{&m_bus, &m_log, &m_stop}; }
};

extern const std::string ENTER_PROMPT;
