#pragma once

#include <string>

// This computer's name on the network; empty when the system will not tell.
std::string LocalHostName();
