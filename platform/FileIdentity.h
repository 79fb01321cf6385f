#pragma once

#include <string>

// True when both names lead to one existing file (symbolic links followed,
// hard links and other spellings of a path included): the same device and
// file number (on Windows, volume and file index). False when either cannot
// be looked at.
bool IsSameFile(const std::string& strFirst, const std::string& strSecond);
