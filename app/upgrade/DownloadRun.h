#pragma once

#include <memory>
#include <string>

struct CFirmware;
class CRunStop;
struct CRunContext;
struct CRunPlan;

// Outcomes of a download run; each selects the run's final message.
constexpr int RUN_SUCCESS = 0;
constexpr int RUN_UPGRADE_FAILED = 1;
constexpr int RUN_COM_OPEN_FAILED = 2;
constexpr int RUN_USB_OPEN_FAILED = 3;
constexpr int RUN_SERIAL_NOT_FOUND = 4;
constexpr int RUN_COMPLETED = 5;

// What a run sends, read once before any terminal is touched: null when it
// could not be read, with the reason for the run's record.
struct CRunFirmware {
  std::shared_ptr<const CFirmware> m_pFirmware;
  std::string m_strUnreadReason;
};

// Reads the plan's firmware (the package when one was built) and holds it to
// --sha256. bDigests: the digests for the log and the page (--sha256 takes
// them anyway). False when --sha256 refuses it: standard error names both
// digests and the rejection has been shown (the package removed, Enter waited
// for); the run ends as rejected before any terminal or the USB bus is
// touched. A firmware that cannot be read is no rejection: RunDownload fails
// the run with it.
bool TakeRunFirmware(const CRunPlan& plan, bool bDigests, CRunStop& stop, CRunFirmware& firmware);

// Upgrades the terminals that the plan names with the firmware taken, prints
// the outcome, deletes the package, waits for Enter (a station does not).
// Returns the exit status: 0 when every terminal reached was upgraded and
// every record written, else 1.
int RunDownload(const CRunPlan& plan, const CRunContext& context, const CRunFirmware& firmware);
// The same, taking the firmware first (digests with a log or a page): 2 when
// --sha256 refuses it.
int RunDownload(const CRunPlan& plan, const CRunContext& context);
