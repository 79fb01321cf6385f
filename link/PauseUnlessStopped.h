#pragma once

#include <stop_token>

// Pauses for nMs milliseconds, or less when a stop is requested on the token
// meanwhile (or was already). False when stopped.
bool PauseUnlessStopped(const std::stop_token& stop, int nMs);
