#pragma once

#include "protocol/ResultCodes.h"

// Result codes of the link's own operations; the protocol's come with it.
constexpr int ERR_BAD_PORT_KIND = 1101;
constexpr int ERR_PORT_OPEN = 1102;
constexpr int ERR_NO_TERMINAL = 1104;
constexpr int ERR_PORT_SETUP = 1106;
// Open could not create what a link needs besides its port: a descriptor,
// memory or a thread (the process is short of resources).
constexpr int ERR_OPEN_RESOURCES = 1108;
