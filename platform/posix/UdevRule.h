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

// The group the rule gives a terminal's node, for the station service's user.
constexpr char UDEV_RULE_GROUP[] = "brimload";

// What a refused device node itself grants this process: whether it was
// found, whether its owner, group, mode and ACL let the effective ids read
// and write it, its group and mode for the reason, and whether the rule's
// group exists here (without it udev leaves a node's group as it was).
struct CNodeAccess {
  bool m_bFound = false;
  bool m_bAllows = false;
  bool m_bRuleGroupExists = false;
  std::string m_strGroup;
  unsigned m_nMode = 0;
};
CNodeAccess ReadNodeAccess(const std::string& strDevice);

// What to do about a refusal for want of rights, given the node and those
// two rules: a node that allows access was kept out by a device policy (a
// service's DeviceAllow= or a container's), not by udev; otherwise replug
// where the rule is installed already (it serves the user at the seat and
// the service's group only, and has not applied to a node of another group),
// else install it from the source tree, else from the package.
std::string UdevPermissionAdvice(const CNodeAccess& node, const std::string& strInstalledRule,
                                 const std::string& strSourceRule);
