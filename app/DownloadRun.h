#pragma once

class CTerminalLink;

// Outcomes of a download run; each selects the run's final message.
constexpr int RUN_SUCCESS = 0;
constexpr int RUN_UPGRADE_FAILED = 1;
constexpr int RUN_COM_OPEN_FAILED = 2;
constexpr int RUN_USB_OPEN_FAILED = 3;
constexpr int RUN_SERIAL_NOT_FOUND = 4;
constexpr int RUN_COMPLETED = 5;

// Upgrades the terminals that the accepted arguments name, prints the outcome,
// deletes the package, waits for Enter. Returns the exit status: 0 when every
// terminal reached was upgraded, else 1.
int RunDownload();
int RunDownload(CTerminalLink& link);
