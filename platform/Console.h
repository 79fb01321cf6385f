#pragma once

// True when standard output is a terminal a person watches, not a file or a pipe.
bool IsStandardOutputTerminal();

// Lines the help text adds about this platform: how COMn maps to devices, how
// USB terminals become usable.
const char* PlatformHelpNotes();
