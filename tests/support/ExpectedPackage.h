#pragma once

#include <cstdint>
#include <vector>

// A package as the terminal must receive it, built from the format alone (not
// by the program's builder): the IPL, BOOT and kernel images in that order.
std::vector<uint8_t> ExpectedPackage(const std::vector<std::vector<uint8_t>>& images);
