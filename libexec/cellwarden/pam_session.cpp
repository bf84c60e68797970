#include "libexec/cellwarden/pam_session.h"

#include <dlfcn.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "libexec/corvel-pam/conversation.h"
#include "libexec/cellwarden/common.h"

namespace cellwarden {
namespace {

// The PAM library, loaded for -P only: linked in, it and the two libraries
// it needs cost every start more than a third of a bare program's start.
struct PamLibrary {
  decltype(&::pam_start) start;
  decltype(&::pam_authenticate) authenticate;
  decltype(&::pam_setcred) setcred;
  decltype(&::pam_open_session) openSession;
  decltype(&::pam_close_session) closeSession;
  decltype(&::pam_end) end;
  decltype(&::pam_strerror) strerror;
  decltype(&::pam_getenvlist) getenvlist;
};
// F names the function's type only, so nothing here refers to the library.
template <typename F>
F* pamSymbol(void* handle, const char* name) {
  void* f = ::dlsym(handle, name);
  if (f == nullptr) die(kExitOwn, "cannot load the PAM library: %s", ::dlerror());
  return reinterpret_cast<F*>(f);
}
const PamLibrary& pam() {
  static const PamLibrary library = [] {
    // Global, as a linked library is, for modules that use its functions
    // without naming it.
    void* handle = ::dlopen("libpam.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) die(kExitOwn, "cannot load the PAM library: %s", ::dlerror());
    return PamLibrary{pamSymbol<decltype(::pam_start)>(handle, "pam_start"),
                      pamSymbol<decltype(::pam_authenticate)>(handle, "pam_authenticate"),
                      pamSymbol<decltype(::pam_setcred)>(handle, "pam_setcred"),
                      pamSymbol<decltype(::pam_open_session)>(handle, "pam_open_session"),
                      pamSymbol<decltype(::pam_close_session)>(handle, "pam_close_session"),
                      pamSymbol<decltype(::pam_end)>(handle, "pam_end"),
                      pamSymbol<decltype(::pam_strerror)>(handle, "pam_strerror"),
                      pamSymbol<decltype(::pam_getenvlist)>(handle, "pam_getenvlist")};
  }();
  return library;
}
// What the PAM session's conversation answers; it lives as long as we hold
// the session, since closing it may converse too.
halyard::pamconv::Answers sessionAnswers{"", "", 0};
[[noreturn]] void pamDie(pam_handle_t* handle, int rc, const char* step, const std::string& service, const std::string& account) {
  const std::string reason = pam().strerror(handle, rc);
  pam().end(handle, rc);
  die(kExitOwn, "%s of %s with PAM service %s failed: %s", step, account.c_str(), service.c_str(),
      reason.c_str());
}

}  // namespace

// Opens the account's session while we are root, after proving the password
// when the profile has one, and adds the session's variables to env where
// the profile has not named them.
pam_handle_t* openSession(const std::string& service, const std::string& account, std::string& password,
                          std::map<std::string, std::string>& env) {
  sessionAnswers = {account.c_str(), password.c_str(), password.size()};
  pam_conv conv{halyard::pamconv::Converse, &sessionAnswers};
  pam_handle_t* handle = nullptr;
  int rc = pam().start(service.c_str(), account.c_str(), &conv, &handle);
  if (rc != PAM_SUCCESS)
    die(kExitOwn, "cannot start PAM service %s: %s", service.c_str(), pam().strerror(handle, rc));
  if (!password.empty() && (rc = pam().authenticate(handle, 0)) != PAM_SUCCESS)
    pamDie(handle, rc, "authentication", service, account);
  if ((rc = pam().setcred(handle, PAM_ESTABLISH_CRED)) != PAM_SUCCESS) pamDie(handle, rc, "establishing credentials", service, account);
  if ((rc = pam().openSession(handle, 0)) != PAM_SUCCESS) {
    pam().setcred(handle, PAM_DELETE_CRED);
    pamDie(handle, rc, "opening the session", service, account);
  }
  wipe(password);
  sessionAnswers = {account.c_str(), "", 0};
  if (char** list = pam().getenvlist(handle)) {
    for (char** e = list; *e != nullptr; ++e) {
      std::string entry = *e;
      ::explicit_bzero(*e, entry.size());
      std::free(*e);
      const size_t eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    std::free(list);
  }
  return handle;
}
void closeSession(pam_handle_t* handle) {
  int rc = pam().closeSession(handle, 0);
  if (rc != PAM_SUCCESS) {
    std::string line = std::string("cellwarden: closing the PAM session failed: ") + pam().strerror(handle, rc) + "\n";
    (void)!::write(2, line.data(), line.size());
  }
  pam().setcred(handle, PAM_DELETE_CRED);
  pam().end(handle, rc);
}

}  // namespace cellwarden
