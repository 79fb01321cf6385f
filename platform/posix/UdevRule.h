#pragma once

#include <string>

// The udev rule that lets the user at the seat open KT-7R terminals, for the
// advice on a terminal that this user may not open.

// Where the Debian package installs the rule.
constexpr char UDEV_RULE_PACKAGE_PATH[] = "/usr/lib/udev/rules.d/70-kt7r.rules";

// The rule in one of the folders udev reads rules from; empty when none has it.
std::string FindInstalledUdevRule();

// The rule of the source tree the program was built in, when it runs from a
// build folder of that tree (SOURCE/build/NAME/brimload) and the rule file has
// the program's owner and is writable by no one else: a file elsewhere, or of
// another user, is never offered to be copied as root. Named relative to the
// working folder when it lies inside it; empty when there is none.
std::string FindSourceUdevRule();

// What to do about a refusal for want of rights, given those two: replug
// where the rule is installed already (it serves the user at the seat only),
// else install it from the source tree, else from the package.
std::string UdevPermissionAdvice(const std::string& strInstalledRule, const std::string& strSourceRule);
