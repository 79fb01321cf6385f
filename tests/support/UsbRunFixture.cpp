/*
 * Prepares a run over USB with a generated firmware file and an open log, and gives tests the
 * output and records to compare with. SetUp must finish before the helpers are used, since they
 * read the firmware and the paths it stores.
 */
#include "support/UsbRunFixture.h"

#include <cstdio>
#include <cstring>

#include "link/PortKinds.h"
#include "platform/StandardDescriptors.h"
#include "support/LogRecords.h"

const std::string ENTER_PROMPT = "Hit <Enter> to continue.\n";

void UsbRunFixture::SetUp() {
  // End of input counts as Enter.
  ASSERT_NE(std::freopen(NULL_DEVICE_NAME, "r", stdin), nullptr);
  m_firmware.resize(3000);
  for (size_t i = 0; i < m_firmware.size(); ++i) m_firmware[i] = static_cast<uint8_t>(i * 13);
  m_strFirmware = m_folder.WriteFile("fw.bin", m_firmware);
  m_plan.m_nPortKind = PORT_USB;
  m_plan.m_strFirmware = m_strFirmware;
  m_plan.m_strSendPath = m_strFirmware;
  m_strLog = m_folder.PathOf("upgrades.log");
  std::string strReason;
  ASSERT_TRUE(m_log.Open(m_strLog, strReason)) << strReason;
}

void UsbRunFixture::TearDown() {}

// The division rounds up: 3000 bytes need (3000 + 1023) / 1024 = 3 blocks, so with the leading one
// there are 4 dots.
std::string UsbRunFixture::Dots() const { return std::string(1 + (m_firmware.size() + 1023) / 1024, '.'); }

std::string UsbRunFixture::Start() const { return "\nStart to download file:" + m_strFirmware + "\n"; }

bool UsbRunFixture::Upgraded(CSimUsbTerminal& terminal) {
  // Stop joins the terminal's thread, so the results are complete here and the terminal serves no
  // more.
  std::vector<CSimSessionResult> results = terminal.Stop();
  for (const CSimSessionResult& result : results) EXPECT_FALSE(result.HasDeviations()) << result.Summary();
  return results.size() == 1 && results[0].m_bFirmwareComplete && results[0].m_abFirmware == m_firmware;
}

std::vector<nlohmann::json> UsbRunFixture::Records() const { return ReadLogRecords(m_strLog); }

std::vector<nlohmann::json> UsbRunFixture::RecordsOf(const std::string& strSerial) const {
  std::vector<nlohmann::json> found;
  // A record whose port has no serial counts as "", so an empty strSerial collects those.
  for (const nlohmann::json& record : Records())
    if (record["port"].value("serial", "") == strSerial) found.push_back(record);
  return found;
}
