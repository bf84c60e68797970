/*
 * Works out, for one item and one visitor, which Unix account the process runs as. GetRunAsFactory
 * picks a function by provider. The PAM and name-service functions share one path: GetRunAs gives
 * the item's answer, AllowsRunAsCurrentUser says whether the visitor's account may replace it,
 * storeAllowed guards the store read, and only then is that account looked up. ContentRunAs keeps
 * the item's account throughout. The configuration is read anew on each call, so a function made
 * earlier follows later changes.
 */
#include "apps/runas/run_as_fn.h"

#include <pwd.h>

#include <cerrno>
#include <vector>

#include "config/configuration.h"
#include "store/app_record.h"
#include "store/errors.h"
#include "store/nameservice.h"
#include "store/store.h"
#include "store/users.h"
#include "util/blocking.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "worker/apptypes/app_mode.h"

namespace halyard::apps::runas {

Result<RunAs> GetRunAs(const store::AppRecord& app, int64_t /*userId*/) {
  auto cfg = config::Config();
  if (cfg == nullptr) return Unexpected(errors::New("no configuration"));
  if (!app.RunAs.String.empty() && cfg->Applications.RunAsEnabled) {
    return RunAs{app.RunAs.String, app.RunAs.String, false};
  }
  return RunAs{cfg->Applications.RunAs, cfg->Applications.RunAs, false};
}

bool AllowsRunAsCurrentUser(const store::AppRecord& app) {
  auto cfg = config::Config();
  // Without a configuration the answer is no, where GetRunAs returns an error.
  if (cfg == nullptr || !cfg->Applications.RunAsCurrentUser || !app.RunAsCurrentUser) return false;
  using worker::apptypes::AppMode;
  // Modes are let in by name, so one not listed here runs as the item's account until it is added.
  for (const AppMode& m : {AppMode::Brisca, AppMode::XdmBrisca, AppMode::PythonDash, AppMode::PythonStreamlit,
                           AppMode::PythonBokeh, AppMode::ScrivelBrisca, AppMode::PythonBrisca, AppMode::JupyterVoila,
                           AppMode::PythonGradio, AppMode::PythonPanel}) {
    if (app.AppMode == m) return true;
  }
  return false;
}

namespace {

// The accounts of signed-in users are read from the store, which a step on
// an I/O thread must leave to the pool.
Status storeAllowed() {
  if (util::InNonBlockingScope()) return Unexpected(util::ErrWouldBlock);
  return {};
}

GetRunAsFn nameServiceRunAs(std::shared_ptr<store::Store> store) {
  return [store = std::move(store)](const store::AppRecord& app, int64_t userId) -> Result<RunAs> {
    HY_TRY_ASSIGN(RunAs d, GetRunAs(app, userId));
    if (userId == 0 || !AllowsRunAsCurrentUser(app)) return d;
    // Comes after the tests above, so that a call with no visitor, or for an item that may not run
    // as one, gets its answer on an I/O thread too.
    HY_TRY(storeAllowed());
    auto account = store::GetNSSPosixUserByUserID(*store, userId);
    if (account) return RunAs{d.ContentRunAs, account->Username, true};
    if (errors::Is(account.error(), store::ErrorNotFound)) return d;
    // Treating these errors like a missing row would quietly run the process under another account
    // than the visitor's.
    return Unexpected(account.error());
  };
}

}  // namespace

GetRunAsFn NewLDAPGetRunAs(std::shared_ptr<store::Store> store) { return nameServiceRunAs(std::move(store)); }
GetRunAsFn NewSAMLGetRunAs(std::shared_ptr<store::Store> store) { return nameServiceRunAs(std::move(store)); }
GetRunAsFn NewOAuth2GetRunAs(std::shared_ptr<store::Store> store) { return nameServiceRunAs(std::move(store)); }

Result<std::string> getUnixUsernameFromProviderKey(std::string_view key) {
  // The two prefixes part at the seventh character, so no key matches both: "_pam_u_id_5" names
  // the account "id_5", not uid 5.
  constexpr std::string_view kUid = "_pam_uid_", kName = "_pam_u_";
  if (key.starts_with(kUid)) {
    const std::string rest(key.substr(kUid.size()));
    Error lookup = errors::New("user: unknown userid " + rest);
    uid_t uid = 0;
    // Ten digits are enough for the largest 32-bit value, 4294967295, and keep stoull from
    // throwing. The value is still compared below, since 9999999999 also has ten digits; it ends
    // as "invalid userid" and is never looked up cut down to another uid.
    bool numeric = !rest.empty() && rest.size() <= 10;
    for (char c : rest) numeric = numeric && c >= '0' && c <= '9';
    if (numeric) {
      const unsigned long long n = std::stoull(rest);
      numeric = n <= 0xFFFFFFFFull;
      uid = static_cast<uid_t>(n);
    }
    if (!numeric) {
      lookup = errors::New("user: invalid userid " + rest);
    } else {
      struct passwd pw {};
      struct passwd* found = nullptr;
      std::vector<char> buf(16384);
      const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
      // A zero rc with found null means there is no such uid, and lookup then keeps the "unknown
      // userid" text it started with.
      if (rc == 0 && found != nullptr) return std::string(pw.pw_name);
      if (rc != 0) lookup = errors::New(Sprintf("user: lookup userid %s: %s", rest, util::ErrnoText(rc)));
    }
    return Unexpected(Errorf("could not look up Unix user by UID %s: %w", rest, lookup));
  }
  if (key.starts_with(kName)) return std::string(key.substr(kName.size()));
  return Unexpected(errors::New("provider key did not have the prefix _pam_u_"));
}

GetRunAsFn NewPamGetRunAs(std::shared_ptr<store::Store> store) {
  return [store = std::move(store)](const store::AppRecord& app, int64_t userId) -> Result<RunAs> {
    HY_TRY_ASSIGN(RunAs d, GetRunAs(app, userId));
    if (userId == 0 || !AllowsRunAsCurrentUser(app)) return d;
    HY_TRY(storeAllowed());
    auto user = store::GetUserRecord(*store, userId);
    // A missing user record is an error here, unlike a missing account in nameServiceRunAs, which
    // means the item's account.
    if (!user) return Unexpected(user.error());
    auto account = getUnixUsernameFromProviderKey(user->ProviderKey.String());
    if (!account) {
      return Unexpected(Errorf("Could not determine the Unix account for user %d; perhaps not a PAM account: %s",
                               user->Id, account.error()));
    }
    return RunAs{d.ContentRunAs, *account, true};
  };
}

GetRunAsFn GetRunAsFactory(std::shared_ptr<store::Store> store, std::string_view provider) {
  if (provider == "pam") return NewPamGetRunAs(std::move(store));
  if (provider == "ldap") return NewLDAPGetRunAs(std::move(store));
  if (provider == "saml") return NewSAMLGetRunAs(std::move(store));
  if (provider == "oauth2") return NewOAuth2GetRunAs(std::move(store));
  return GetRunAs;
}

}  // namespace halyard::apps::runas
