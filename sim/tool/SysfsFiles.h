#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The kernel's attribute files (sysfs, configfs): each read or written whole
// in one call, as the kernel takes and gives them. Never through a symbolic
// link at the last step.

// Writes the bytes in one write; 0, or the errno of the failure. Creates the
// file where it is missing, which configfs refuses for a name it does not
// know (and a folder of the tests' takes).
int WriteAttribute(const std::string& strPath, const std::vector<uint8_t>& abValue);
int WriteAttribute(const std::string& strPath, const std::string& strValue);
// The attribute's text without its trailing line end; false when it cannot be read.
bool ReadAttribute(const std::string& strPath, std::string& strValue);
// The path and the system's reason for errno nError.
std::string FileError(const std::string& strPath, int nError);
