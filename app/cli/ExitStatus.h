#pragma once

// The program's exit statuses.
constexpr int EXIT_OK = 0;        // the usage text, or arguments accepted
constexpr int EXIT_FATAL = 1;     // start-up failed, or the package could not be built
constexpr int EXIT_REJECTED = 2;  // an argument was rejected
