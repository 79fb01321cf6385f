#pragma once

// True when standard output is a terminal a person watches, not a file or a pipe.
bool IsStandardOutputTerminal();
// The columns of the terminal standard output is on, 0 when unknown.
int StandardOutputColumns();
// The lines of that terminal's window, 0 when unknown.
int StandardOutputLines();
// Makes standard output's terminal take the ANSI cursor movements (on Windows
// the console's virtual-terminal mode); false when it cannot.
bool EnableCursorControl();
// True when standard error reaches the terminal standard output is on.
bool StandardErrorSharesOutputTerminal();
// True when standard error is a terminal that takes colour codes (on Windows
// its console's virtual-terminal mode is turned on for them).
bool StandardErrorTakesColour();

// How a read of standard input for the Enter key ended.
enum EEnterRead {
  ENTER_READ,        // a character, the end of input or a read error: the wait is over
  ENTER_CUT_SHORT,   // a console read that ended without a character: on Windows, Ctrl-C,
                     // Ctrl-Break or a closing console cut it short, and its stop event follows
};

// Reads what a person types up to Enter (one character when standard input is
// no console). On Linux a stop signal never cuts the read short: it is blocked.
EEnterRead ReadEnterKey();

// Lines the help text adds about this platform: how COMn maps to devices, how
// USB terminals become usable.
const char* PlatformHelpNotes();
