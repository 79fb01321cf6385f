#pragma once

#include <vector>

#include "platform/HidBus.h"

// Leaves out of a listing the hidraw interfaces whose nodes udev is still
// setting up, while the udev daemon runs. The kernel makes a new node root's
// alone (0600); the rules give it its group and mode some time later (tens
// of milliseconds, seconds on a busy machine): opened in between, a terminal is refused
// for want of permission, and a station would take the refusal for the
// plug-in's. udev tells the add once it is done with the node (the watch
// hears it then), and the next listing finds the terminal ready. Without the
// daemon (a container) no node is ever set up and none is left out.
void DropNodesUdevIsSettingUp(std::vector<CHidInterface>& interfaces);
