#include "support/UsbRunFixture.h"

#include <cstdio>
#include <cstring>

#include "app/Globals.h"
#include "app/RunOptions.h"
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
  std::snprintf(g_szFileName, sizeof g_szFileName, "%s", m_strFirmware.c_str());
  std::memset(g_szPortText, 0, sizeof g_szPortText);
  g_nPortKind = PORT_USB;
  g_bPackage = 0;
  m_strLog = m_folder.PathOf("upgrades.log");
  std::string strReason;
  ASSERT_TRUE(m_log.Open(m_strLog, strReason)) << strReason;
  g_pUpgradeLog = &m_log;
}

void UsbRunFixture::TearDown() {
  g_pUpgradeLog = nullptr;
  g_runOptions = CRunOptions{};
}

std::string UsbRunFixture::Dots() const { return std::string(1 + (m_firmware.size() + 1023) / 1024, '.'); }

std::string UsbRunFixture::Start() const { return "\nStart to download file:" + m_strFirmware + "\n"; }

bool UsbRunFixture::Upgraded(CSimUsbTerminal& terminal) {
  std::vector<CSimSessionResult> results = terminal.Stop();
  for (const CSimSessionResult& result : results) EXPECT_FALSE(result.HasDeviations()) << result.Summary();
  return results.size() == 1 && results[0].m_bFirmwareComplete && results[0].m_abFirmware == m_firmware;
}

std::vector<nlohmann::json> UsbRunFixture::Records() const { return ReadLogRecords(m_strLog); }

std::vector<nlohmann::json> UsbRunFixture::RecordsOf(const std::string& strSerial) const {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& record : Records())
    if (record["port"].value("serial", "") == strSerial) found.push_back(record);
  return found;
}
