#pragma once

#include <string>

#include "app/UpgradeRecord.h"

// Reads the regular file strPath whole and sets file's size and SHA-256 (its
// name is left alone). False when it cannot be read, with one line on standard
// error saying why (none when the hasher failed) and file's size and digest
// cleared.
bool DigestFile(const std::string& strPath, CUpgradeFile& file);
