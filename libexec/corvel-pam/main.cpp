// corvel-pam: checks one user's password against the host's PAM stack for
// the server, which never links PAM itself.
//
//   corvel-pam USER SERVICE      (the password on standard input, as is)
//
// Hidden prompts are answered with the password, visible ones with the user
// name. The account must then pass the stack's account checks too (expired,
// locked or must-change accounts are rejected). Exit 0: accepted, 1:
// rejected, 2: usage or PAM failure; a refusal prints one line on standard
// error. The password is never printed, is wiped once used and this
// process cannot be dumped or traced by its owner.
#include <security/pam_appl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libexec/corvel-pam/conversation.h"

namespace {

constexpr int kAccepted = 0;
constexpr int kRejected = 1;
constexpr int kFailed = 2;
// Far above any real password; the server refuses longer ones before us.
constexpr size_t kMaxPassword = 64 * 1024;

struct Secret {
  char* data = nullptr;
  size_t size = 0;
  ~Secret() {
    if (data != nullptr) {
      ::explicit_bzero(data, kMaxPassword + 1);
      std::free(data);
    }
  }
};

// What the stack's answer means to the caller: the account or its password
// was refused, or the check itself could not be made.
bool isRefusal(int rc) {
  switch (rc) {
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_MAXTRIES:
    case PAM_CRED_INSUFFICIENT:
    case PAM_PERM_DENIED:
    case PAM_ACCT_EXPIRED:
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_EXPIRED:
      return true;
    default:
      return false;
  }
}

bool readPassword(Secret& secret) {
  // One byte over the limit tells a long password from one that fits.
  secret.data = static_cast<char*>(std::calloc(kMaxPassword + 1, 1));
  if (secret.data == nullptr) return false;
  while (secret.size <= kMaxPassword) {
    ssize_t n = ::read(0, secret.data + secret.size, kMaxPassword + 1 - secret.size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    secret.size += static_cast<size_t>(n);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (argc != 3 || argv[1][0] == '\0' || argv[2][0] == '\0') {
    std::fprintf(stderr, "usage: corvel-pam USER SERVICE (the password on standard input)\n");
    return kFailed;
  }
  const char* user = argv[1];
  const char* service = argv[2];
  Secret password;
  if (!readPassword(password)) {
    std::fprintf(stderr, "corvel-pam: cannot read the password of %s from standard input\n", user);
    return kFailed;
  }
  // PAM hands the reply to modules as a C string: a NUL inside would
  // silently shorten the password.
  if (std::memchr(password.data, '\0', password.size) != nullptr) {
    std::fprintf(stderr, "corvel-pam: the password of %s holds a NUL byte\n", user);
    return kRejected;
  }

  halyard::pamconv::Answers answers{user, password.data, password.size};
  pam_conv conv{halyard::pamconv::Converse, &answers};
  pam_handle_t* handle = nullptr;
  int rc = ::pam_start(service, user, &conv, &handle);
  if (rc != PAM_SUCCESS) {
    std::fprintf(stderr, "corvel-pam: cannot start PAM service %s: %s\n", service, ::pam_strerror(handle, rc));
    return kFailed;
  }
  const char* step = "authentication";
  rc = ::pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) {
    step = "account check";
    rc = ::pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
  }
  int status = kAccepted;
  if (rc != PAM_SUCCESS) {
    std::fprintf(stderr, "corvel-pam: %s of %s with PAM service %s failed: %s\n", step, user, service,
                 ::pam_strerror(handle, rc));
    status = isRefusal(rc) ? kRejected : kFailed;
  }
  ::pam_end(handle, rc);
  return status;
}
