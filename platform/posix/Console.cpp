/*
 * Answers questions about the process's standard streams and supplies the platform's part of the
 * help text. The stream queries ask the system afresh on each call and keep no state, so a resized
 * window shows in the next answer.
 */
#include "platform/Console.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

bool IsStandardOutputTerminal() { return isatty(STDOUT_FILENO) == 1; }

// Terminals here take them as they are.
bool EnableCursorControl() { return isatty(STDOUT_FILENO) == 1; }

EEnterRead ReadEnterKey() {
  (void)std::getchar();
  return ENTER_READ;
}

int StandardOutputColumns() {
  winsize size{};
  // A file or pipe refuses this request, so redirected output gives 0 columns.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

int StandardOutputLines() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_row;
}

bool StandardErrorSharesOutputTerminal() {
  struct stat output {};
  struct stat error {};
  // The terminal checks must come first: st_rdev identifies a device node, and two plain files or
  // pipes would typically both carry 0 there and seem to match.
  return isatty(STDOUT_FILENO) == 1 && isatty(STDERR_FILENO) == 1 && fstat(STDOUT_FILENO, &output) == 0 &&
         fstat(STDERR_FILENO, &error) == 0 && output.st_rdev == error.st_rdev;
}

bool StandardErrorTakesColour() { return isatty(STDERR_FILENO) == 1; }

const char* PlatformHelpNotes() {
  // The COMn text must stay in step with CSerialPort::DevicePath: without its variable, COM3 is
  // /dev/ttyS2.
  return " On this system:\n"
         "   COMn\n"
         "        /dev/ttyS<n-1> (COM1 is /dev/ttyS0), or the device\n"
         "        named by BRIMLOAD_COM<n> when it is set, such as\n"
         "        BRIMLOAD_COM3=/dev/ttyUSB0. Serial ports belong to\n"
         "        the dialout group: sudo adduser $USER dialout.\n"
         "   USB\n"
         "        KT-7R terminals are HID devices; the udev rule\n"
         "        70-kt7r.rules (the package puts it in\n"
         "        /usr/lib/udev/rules.d/) lets the user at the seat\n"
         "        use them without root; replug a terminal after it\n"
         "        is first installed.\n"
         "   BRIMLOAD_DOTS=1\n"
         "        the plain dots instead of the progress line.\n"
         " Exit status: 0 success, 1 failure, 2 rejected argument,\n"
         "   128 + the signal when interrupted (130 for Ctrl-C).\n";
}
