#pragma once

#include <cstdint>
#include <string>
#include <vector>

// SHA-256 written out from its definition, for the tests to check the
// program's digests against a computation that shares nothing with them:
// 64 lowercase hex digits.
std::string ReferenceSha256(const std::vector<uint8_t>& bytes);
