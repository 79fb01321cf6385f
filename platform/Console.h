#pragma once

// True when standard output is a terminal a person watches, not a file or a pipe.
bool IsStandardOutputTerminal();
// The columns of the terminal standard output is on, 0 when unknown.
int StandardOutputColumns();
// True when standard error reaches the terminal standard output is on.
bool StandardErrorSharesOutputTerminal();

// Lines the help text adds about this platform: how COMn maps to devices, how
// USB terminals become usable.
const char* PlatformHelpNotes();
