#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/LockedFile.h"

// This run's package file: created beside the firmware and held locked from
// creation until RemoveBuiltPackage, so that runs sharing a firmware folder
// each send and remove only their own package.

// Creates the package file in strFolder under "temp5424" when that name is free
// or holds a package left by a run that has ended (which is removed), else
// under the first free of "temp5424.2" to "temp5424.32". A name that leads to
// one of the images, or whose path is longer than nPathLimit, is passed over.
// Returns the open file, kept here until RemoveBuiltPackage; nullptr when no
// name could be had.
CLockedFile* CreatePackageFile(const std::string& strFolder, const std::vector<std::string>& images,
                               size_t nPathLimit);

// Removes this run's package if one was built and its name still leads to it,
// and releases its lock; otherwise does nothing. Idempotent, and safe to call
// from any thread, also while the main thread builds or sends the package.
void RemoveBuiltPackage();

// The same for a thread that must not wait: gives up when another thread holds
// the package longer than nWaitMs. Only a build whose file could not be
// created holds it across a write (its reason, to a standard error that may
// be a full pipe), and then there is no package to remove.
void RemoveBuiltPackageWithin(int nWaitMs);
