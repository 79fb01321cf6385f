#pragma once

// Builds the firmware package from the command-line globals: g_strFolder's
// System1.bin and System2.bin and the kernel image g_strKernelPath, into a
// new file of this run beside them. g_szFileName holds the default package
// path on entry and the package's path on return. Returns only with the
// package written whole and held until RemoveBuiltPackage; on any failure it
// prints why, leaves no package and ends the process with exit status 1.
void BuildPackage();
