// Real PAM services and host accounts for the tests of the PAM helper, the
// PAM provider and the server; root only. Each removes what it made when it
// goes away. Only tests include this.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "util/testing/shell.h"

namespace halyard::auth::providers::pam::testing {

// Eight random lower-case hexadecimal digits, so that tests running side by
// side never share a service or an account.
inline std::string RandomSuffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) out += kHex[gen() % 16];
  return out;
}

// The stacks the tests use.
inline constexpr std::string_view kUnixStack = "auth required pam_unix.so\naccount required pam_unix.so\n";
inline constexpr std::string_view kDenyStack = "auth required pam_deny.so\naccount required pam_deny.so\n";
inline constexpr std::string_view kPermitStack = "auth required pam_permit.so\naccount required pam_permit.so\n";

// /etc/pam.d/halyard-test-<random> holding lines.
class PamService {
 public:
  explicit PamService(std::string_view lines) : name_("halyard-test-" + RandomSuffix()) {
    std::ofstream(path()) << lines;
  }
  ~PamService() { std::filesystem::remove(path()); }
  PamService(const PamService&) = delete;
  PamService& operator=(const PamService&) = delete;
  const std::string& Name() const { return name_; }

 private:
  std::string path() const { return "/etc/pam.d/" + name_; }
  std::string name_;
};

// A host account "hyt<random>" without a home, with the given password.
class HostAccount {
 public:
  explicit HostAccount(const std::string& password) : name_("hyt" + RandomSuffix()) {
    using util::testing::RunAccountTool;
    using util::testing::ShellQuote;
    created_ = RunAccountTool("useradd -M -s /usr/sbin/nologin " + name_) &&
               RunAccountTool("echo " + ShellQuote(name_ + ":" + password) + " | chpasswd");
    if (passwd* pw = ::getpwnam(name_.c_str())) uid_ = std::to_string(pw->pw_uid);
  }
  ~HostAccount() { util::testing::RunAccountTool("userdel " + name_); }
  HostAccount(const HostAccount&) = delete;
  HostAccount& operator=(const HostAccount&) = delete;
  bool Created() const { return created_ && !uid_.empty(); }
  const std::string& Name() const { return name_; }
  const std::string& Uid() const { return uid_; }

 private:
  std::string name_;
  std::string uid_;
  bool created_ = false;
};

}  // namespace halyard::auth::providers::pam::testing
