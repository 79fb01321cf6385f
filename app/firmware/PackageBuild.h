#pragma once

struct CRunPlan;

// Builds the firmware package from the plan's folder's System1.bin and
// System2.bin and the kernel image (the firmware as typed), into a new file of
// this run beside them. The plan's send path holds the default package path on
// entry and the package's path on return, with the images' lengths. Returns
// only with the package written whole and held until RemoveBuiltPackage; on
// any failure it prints why, leaves no package and ends the process with exit
// status 1.
void BuildPackage(CRunPlan& plan);
