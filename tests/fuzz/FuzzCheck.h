#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// A property of a fuzz target that does not hold: the input is a finding.
// Says which, and where, then traps, so that libFuzzer keeps the input and
// the corpus driver dies with it; never compiled out.
[[noreturn]] inline void FuzzCheckFailed(const char* pszCheck, const char* pszFile, int nLine,
                                         const std::string& strDetail) {
  std::fprintf(stderr, "fuzz property broken: %s (%s:%d)%s%s\n", pszCheck, pszFile, nLine,
               strDetail.empty() ? "" : ": ", strDetail.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : FuzzCheckFailed(#condition, __FILE__, __LINE__, std::string()))
#define FUZZ_CHECK_MSG(condition, detail) \
  ((condition) ? static_cast<void>(0) : FuzzCheckFailed(#condition, __FILE__, __LINE__, (detail)))

// The entry point every target defines, libFuzzer's or the corpus driver's.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize);
