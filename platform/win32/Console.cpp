#include "platform/Console.h"

#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/win32/NativeHandle.h"

bool IsStandardOutputTerminal() { return _isatty(_fileno(stdout)) != 0; }

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace {

// Windows 10 and later: the console takes ANSI sequences in this mode.
bool EnableVirtualTerminal(DWORD nStdHandle) {
  HANDLE hOutput = GetStdHandle(nStdHandle);
  DWORD nMode = 0;
  if (hOutput == nullptr || hOutput == INVALID_HANDLE_VALUE || !GetConsoleMode(hOutput, &nMode)) return false;
  if (nMode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(hOutput, nMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace

bool EnableCursorControl() { return EnableVirtualTerminal(STD_OUTPUT_HANDLE); }

bool StandardErrorTakesColour() { return EnableVirtualTerminal(STD_ERROR_HANDLE); }

EEnterRead ReadEnterKey() {
  HANDLE hInput = GetStdHandle(STD_INPUT_HANDLE);
  DWORD nMode = 0;
  if (hInput == nullptr || hInput == INVALID_HANDLE_VALUE || !GetConsoleMode(hInput, &nMode)) {
    (void)std::getchar();
    return ENTER_READ;
  }
  // The whole line, as the runtime's own read takes it, so that nothing typed
  // is left for the command interpreter. Ctrl-C and Ctrl-Break end a console
  // read with no character; the system calls the control handler on a thread
  // of its own, which may come after the read has returned.
  char szLine[4096];
  DWORD nRead = 0;
  if (ReadConsoleA(hInput, szLine, sizeof szLine, &nRead, nullptr) && nRead > 0) return ENTER_READ;
  return ENTER_CUT_SHORT;
}

int StandardOutputColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  // The window's width: the buffer may be wider, scrolled sideways.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

int StandardOutputLines() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  // The window's height, not the buffer's (which holds the scrolled-off lines).
  return info.srWindow.Bottom - info.srWindow.Top + 1;
}

bool StandardErrorSharesOutputTerminal() {
  // A process has one console at most: both are on it when both are console handles.
  DWORD nMode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &nMode) != 0 &&
         GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &nMode) != 0;
}

const char* PlatformHelpNotes() {
  return " On this system:\n"
         "   COMn\n"
         "        the serial port COMn (\\\\.\\COMn), COM1 to COM255.\n"
         "   USB\n"
         "        KT-7R terminals are HID devices and need no driver.\n"
         "   BRIMLOAD_DOTS=1\n"
         "        the plain dots instead of the progress line.\n"
         " Exit status: 0 success, 1 failure, 2 rejected argument,\n"
         "   128 + the signal when interrupted (130 for Ctrl-C).\n";
}
