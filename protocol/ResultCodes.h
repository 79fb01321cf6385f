#pragma once

// Result codes of the byte channel and the transfer protocol; 0 is success.
// A channel's write that stayed pending too long.
constexpr int ERR_WRITE_TIMEOUT = 1107;
constexpr int ERR_PORT_CLOSED = 3001;
constexpr int ERR_REFUSED = 3002;
constexpr int ERR_BAD_FRAME = 3003;
constexpr int ERR_BAD_REPLY_KIND = 3005;
constexpr int ERR_FILE_OPEN = 3006;
constexpr int ERR_READ_TIMEOUT = 3007;
constexpr int ERR_RETRIES = 3008;
constexpr int ERR_HEADER_RESULT_3 = 3009;
// A reply transfer announced more data than the host will hold in memory.
constexpr int ERR_REPLY_TOO_LARGE = 3010;
constexpr int ERR_TERMINAL = 4001;
constexpr int ERR_HEADER_RESULT_2 = 4006;
