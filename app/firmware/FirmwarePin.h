#pragma once

#include <string>
#include <vector>

struct CFirmware;

// --sha256 held against what a run would send, read once (see CFirmware):
// the digest of its bytes, the package's when one was built. Empty when no
// digest is pinned or the firmware's is the pinned one; else the lines for
// standard error (without the program's name) that name both digests and,
// when the pinned one is the kernel image's own, that the package is sent.
// The firmware must have been read with its digests.
std::vector<std::string> FirmwarePinMismatch(const CFirmware& firmware, const std::string& strPinnedSha256);
