#pragma once

// Result codes of every link and protocol operation; 0 is success.
constexpr int ERR_BAD_PORT_KIND = 1101;
constexpr int ERR_PORT_OPEN = 1102;
constexpr int ERR_NO_TERMINAL = 1104;
constexpr int ERR_PORT_SETUP = 1106;
constexpr int ERR_WRITE_TIMEOUT = 1107;
// Open could not create what a link needs besides its port: a descriptor,
// memory or a thread (the process is short of resources).
constexpr int ERR_OPEN_RESOURCES = 1108;
constexpr int ERR_PORT_CLOSED = 3001;
constexpr int ERR_REFUSED = 3002;
constexpr int ERR_BAD_FRAME = 3003;
constexpr int ERR_BAD_REPLY_KIND = 3005;
constexpr int ERR_FILE_OPEN = 3006;
constexpr int ERR_READ_TIMEOUT = 3007;
constexpr int ERR_RETRIES = 3008;
constexpr int ERR_HEADER_RESULT_3 = 3009;
constexpr int ERR_TERMINAL = 4001;
constexpr int ERR_HEADER_RESULT_2 = 4006;
// A reply transfer announced more data than the host will hold in memory.
constexpr int ERR_REPLY_TOO_LARGE = 3010;
