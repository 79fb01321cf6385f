#pragma once

#include <string>

// The usage text and its Enter prompt, as the program prints them with fewer
// than two arguments.
inline const std::string USAGE_TEXT =
    " Brimload for KT-7R [Version 2.01]\n"
    "\n"
    " Brimload Usage information:\n"
    " ---------------------------------------------------------------------------\n"
    " Brimload_KT7 filename -port\n"
    "   fileName   Firmware file for upgrade.\n"
    "   -port      Communication port(COM or USB).\n"
    "     COMm   To open a RS-232 communication port with\n"
    "            115200 bps, 8 data bits, no parity, 1 stop bit.\n"
    "     USB [#SerialNumber]\n"
    "            To open KT-7R with assigned serial USB port to download.\n"
    "            It will download to all Terminal with USB, if don't assign serial.\n"
    " ---------------------------------------------------------------------------\n"
    "\n"
    "Hit <Enter> to continue.\n";

// The line that standard error adds to the usage text, for the program
// installed as brimload.
inline const std::string USAGE_HINT =
    "brimload: usage: brimload [OPTION]... FILE -COMn|-USB; brimload --help for more\n";

// The system's reason for a firmware file that is not there, on standard error.
inline std::string CannotReadMissing(const std::string& strFile) {
  return "brimload: cannot read " + strFile + ": No such file or directory\n";
}
