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
  return isatty(STDOUT_FILENO) == 1 && isatty(STDERR_FILENO) == 1 && fstat(STDOUT_FILENO, &output) == 0 &&
         fstat(STDERR_FILENO, &error) == 0 && output.st_rdev == error.st_rdev;
}

bool StandardErrorTakesColour() { return isatty(STDERR_FILENO) == 1; }

const char* PlatformHelpNotes() {
  return " On this system:\n"
         "   COMn       /dev/ttyS<n-1> (COM1 is /dev/ttyS0), or the device named by\n"
         "              the environment variable BRIMLOAD_COM<n> when it is set,\n"
         "              for instance BRIMLOAD_COM3=/dev/ttyUSB0. Serial ports belong\n"
         "              to the dialout group: sudo adduser $USER dialout.\n"
         "   USB        KT-7R terminals are HID devices; the udev rule 70-kt7r.rules\n"
         "              (the package puts it in /usr/lib/udev/rules.d/) lets the user\n"
         "              at the seat use them without root; replug a terminal after\n"
         "              it is first installed.\n"
         "   --list     lists the KT-7R terminals on USB with their serial numbers.\n"
         "   BRIMLOAD_DOTS=1  shows the plain dots instead of the progress line.\n"
         " Exit status: 0 success, 1 failure, 2 rejected argument,\n"
         "   128 + the signal when interrupted (130 for Ctrl-C).\n";
}
