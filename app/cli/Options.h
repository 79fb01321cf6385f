#pragma once

#include <string>

class CHidBus;

// The options a user reaches for, each only as the sole argument: --help or
// -h, --version, --list. True when pszArgument is one of them, with the
// exit status in nExitStatus; false for anything else, which keeps its usual
// meaning (the usage text). The help names the program strProgram.
bool RunOption(const char* pszArgument, CHidBus& bus, int& nExitStatus, const std::string& strProgram = "brimload");
