#pragma once
// The group the package creates for people who may use the machine's USB
// devices without root: the udev rule gives it the usbfs nodes, the vhci
// helper attaches and detaches for its members, and membership counts as
// the administrator check.
//
// Any thread; reads the group and user databases (NSS).

#include <sys/types.h>

#include <optional>

namespace orvex {

constexpr const char* ORVEX_GROUP_NAME = "orvex";

// The group's id, or nothing when the machine has no such group.
std::optional<gid_t> LookUpGroup(const char* pszName = ORVEX_GROUP_NAME);

// Whether the user with this id has gid as primary or supplementary group,
// from the user database (getgrouplist), not from anything the user says.
// False for an unknown user.
bool IsUserInGroup(uid_t uid, gid_t gid);

// Whether the running process holds gid (effective or supplementary).
bool ProcessHasGroup(gid_t gid);

}  // namespace orvex
