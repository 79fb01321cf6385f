#pragma once

struct CRunContext;
struct CRunPlan;

// Outcomes of a download run; each selects the run's final message.
constexpr int RUN_SUCCESS = 0;
constexpr int RUN_UPGRADE_FAILED = 1;
constexpr int RUN_COM_OPEN_FAILED = 2;
constexpr int RUN_USB_OPEN_FAILED = 3;
constexpr int RUN_SERIAL_NOT_FOUND = 4;
constexpr int RUN_COMPLETED = 5;

// Upgrades the terminals that the plan names, prints the outcome, deletes the
// package, waits for Enter (a station does not). Returns the exit status: 0
// when every terminal reached was upgraded and every record written, else 1.
int RunDownload(const CRunPlan& plan, const CRunContext& context);
