// Which Linux distribution and version the host runs, for the server's
// product check. Detection never fails: unknown hosts report "unknown".
#pragma once

#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::util::osutils {

struct OSInfo {
  std::string id;       // "debian", "rhel", "ubuntu", ...
  std::string version;  // may be empty
  friend bool operator==(const OSInfo&, const OSInfo&) = default;
};

// The distribution of this host.
OSInfo GetOperatingSystemInfo();

// Detection against the release files below root ("/" for this host): the
// os-release file, then debian_version, redhat-release and SuSE-release under
// root/etc.
OSInfo getLinuxDistributionInfo(std::string_view root);

// The identifier and version of os-release text (ID, else NAME; VERSION_ID).
// Fails with "could not determine distribution from os-release file" when
// both ID and NAME are empty, and on lines over 64 KiB.
[[nodiscard]] Result<OSInfo> parseOSRelease(std::string_view text);

// The first line of redhat-release text, such as "CentOS Linux release
// 7.9.2009 (Core)". Fails with "empty redhat-release file" or "could not
// parse redhat-release format: %s".
[[nodiscard]] Result<OSInfo> parseRedHatRelease(std::string_view text);

// A distribution name reduced to its identifier: "rhel", "centos", "rocky",
// "almalinux", "fedora", else "unknown".
std::string normalizeDistroID(std::string_view name);

}  // namespace halyard::util::osutils
