/*
 * Gives users a POSIX uid and user name and stores them as an account. Upsert does the work: with
 * a uid in its input it checks the range and stores that uid; without one it derives candidates by
 * hashing the user name and tries them until one is free on the system and accepted by the store.
 * The system lookups report a missing user as an empty optional and keep real failures as errors.
 * Options set the uid range while NewNameservice builds the object, and Upsert relies on that
 * range being valid.
 */
#include "users/nameservice.h"

#include <pwd.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "config/configuration.h"
#include "store/errors.h"
#include "store/nameservice.h"
#include "util/fmt.h"

namespace halyard::users {

namespace {

constexpr uint32_t kMaxUint32 = std::numeric_limits<uint32_t>::max();
constexpr int kAttempts = 256;

// Copies name and uid into strings, because the pointers in pw refer to the caller's buffer, which
// goes away when the lookup returns.
Result<std::optional<SystemUser>> fromPasswd(int rc, struct passwd* result, const passwd& pw) {
  if (result != nullptr) return std::optional<SystemUser>(SystemUser{pw.pw_name, std::to_string(pw.pw_uid)});
  // No entry is reported as 0 or as one of the "not found" codes.
  if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return std::optional<SystemUser>();
  // For instance ERANGE, when an entry does not fit the buffer: reported as a failure, not as a
  // missing user.
  return Unexpected(Errorf("user lookup failed: %s", std::string(strerror(rc))));
}

}  // namespace

Result<std::optional<SystemUser>> lookupSystemUser(const std::string& name) {
  passwd pw{};
  passwd* result = nullptr;
  std::vector<char> buf(16384);
  int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &result);
  return fromPasswd(rc, result, pw);
}

Result<std::optional<SystemUser>> lookupSystemUserId(const std::string& uid) {
  uint32_t id = 0;
  auto [p, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), id);
  // The whole text must be a number that fits 32 bits: "12a" stops early, and an empty text or one
  // that overflows sets ec.
  if (ec != std::errc() || p != uid.data() + uid.size()) return Unexpected(Errorf("invalid user id %q", uid));
  passwd pw{};
  passwd* result = nullptr;
  std::vector<char> buf(16384);
  int rc = getpwuid_r(id, &pw, buf.data(), buf.size(), &result);
  return fromPasswd(rc, result, pw);
}

// 32-bit FNV-1a; the unsigned product wraps by definition. The uids derived below depend on it, so
// another hash would yield other candidates for the same names.
uint32_t fnv1a32(std::string_view bytes) {
  uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string sanitizeUsername(std::string_view name) {
  static const RE2 invalid("[^a-z0-9-]");
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  RE2::GlobalReplace(&lower, invalid, "");
  // The result must begin with a letter: "9Lives" becomes "u9lives", and a name with no usable
  // character becomes "u". The cut to 9 characters comes last, so an added letter counts towards
  // it; "Maria.Gonzalez" gives "mariagonz".
  if (lower.empty() || lower[0] < 'a' || lower[0] > 'z') lower = "u" + lower;
  return lower.substr(0, 9);
}

NameserviceOption WithMinUID(uint32_t uid) {
  return [uid](Nameservice& ns) -> Status {
    // The largest value is refused as a minimum because no maximum could lie above it.
    if (uid == 0 || uid == kMaxUint32) {
      return Unexpected(Errorf("Invalid nameservice configuration: The minimum allowable uid must be greater than 0 "
                               "and less than %d. See the `Nameservice.MinUID` configuration setting. Found "
                               "Nameservice.MinUID=%d.",
                               kMaxUint32, uid));
    }
    return ns.setMinUid(uid);
  };
}

NameserviceOption WithMaxUID(uint32_t uid) {
  return [uid](Nameservice& ns) -> Status {
    if (uid == 0 || uid == 1) {
      return Unexpected(Errorf("Invalid nameservice configuration: The maximum allowable uid must be greater than 1. "
                               "See the `Nameservice.MaxUID` configuration setting. Found Nameservice.MaxUID=%d.",
                               uid));
    }
    return ns.setMaxUid(uid);
  };
}

nameservice::nameservice(std::shared_ptr<store::Store> st, uint32_t gid)
    : lookup(lookupSystemUser),
      lookupId(lookupSystemUserId),
      enabled([] {
        // Evaluated on each Upsert, not once at construction; a null configuration counts as off.
        auto cfg = config::Config();
        return cfg && cfg->EarlyAccess.RunAsCurrentUserSSO;
      }),
      logger(zqlog::DefaultLogger()),
      st_(std::move(st)),
      gid_(gid) {}

Status nameservice::setMaxUid(uint32_t uid) {
  max_ = uid;
  return Ok();
}

Status nameservice::setMinUid(uint32_t uid) {
  min_ = uid;
  return Ok();
}

Result<std::shared_ptr<nameservice>> NewNameservice(std::shared_ptr<store::Store> st, uint32_t gid,
                                                    const std::vector<NameserviceOption>& opts) {
  auto ns = std::make_shared<nameservice>(std::move(st), gid);
  for (const auto& opt : opts) HY_TRY(opt(*ns));
  // Checked after the options have run, so their order does not matter. generateUid takes a
  // remainder by max - min, which must not be 0.
  if (ns->min() >= ns->max()) {
    return Unexpected(Errorf("Invalid nameservice configuration: The minimum allowable uid must be less than maximum "
                             "allowable uid: See the `Nameservice.MinUID` and `Nameservice.MaxUID` configuration "
                             "settings. Found Nameservice.MinUID=%d and Nameservice.MaxUID=%d.",
                             ns->min(), ns->max()));
  }
  return ns;
}

std::pair<uint32_t, std::string> nameservice::generateUid(std::string_view input) const {
  uint32_t h = fnv1a32(input);
  // Gives min_ up to max_ - 1: with 1000 and 2000 a hash of 12345 yields 1345. The hash in decimal
  // is returned too, as the input for the next attempt.
  return {min_ + h % (max_ - min_), std::to_string(h)};
}

// A uid whose system entry matches the user's current account counts as available, so a repeated
// Upsert can keep it. A failed lookup counts as taken, which makes Upsert move on to another
// candidate.
bool nameservice::isUidAvailable(uint32_t uid, const std::optional<store::NSSPosixUser>& current) const {
  auto found = lookupId(std::to_string(uid));
  if (!found) {
    logger->Warnf("Error checking UID %d availability: %s", uid, found.error().Message());
    return false;
  }
  if (!found->has_value()) return true;
  return current && std::to_string(current->Uid) == (*found)->Uid;
}

bool nameservice::isUsernameAvailable(const std::string& name,
                                      const std::optional<store::NSSPosixUser>& current) const {
  auto found = lookup(name);
  if (!found) {
    logger->Warnf("Error checking username %s availability: %s", name, found.error().Message());
    return false;
  }
  if (!found->has_value()) return true;
  return current && current->Username == (*found)->Username;
}

Result<std::string> nameservice::generateUsername(const std::string& name, uint32_t uid, int64_t userID,
                                                  const std::optional<store::NSSPosixUser>& current) const {
  // For "Ann", uid 1345 and user 7 the choices are "ann-1345" and then "ann-1345-7".
  std::string base = sanitizeUsername(name);
  std::string first = Sprintf("%s-%d", base, uid);
  if (isUsernameAvailable(first, current)) return first;
  std::string second = Sprintf("%s-%d", first, userID);
  if (isUsernameAvailable(second, current)) return second;
  return Unexpected(Errorf("unable to generate unique username for user %s: both %s and %s are unavailable", name,
                           first, second));
}

Result<std::optional<store::NSSPosixUser>> nameservice::currentAccount(int64_t userId) const {
  auto got = store::GetNSSPosixUserByUserID(*st_, userId);
  if (got) return std::optional<store::NSSPosixUser>(*got);
  // Having no account yet is a normal state and becomes an empty optional; other store errors go
  // to the caller.
  if (errors::Is(got.error(), store::ErrorNotFound)) return std::optional<store::NSSPosixUser>();
  return Unexpected(got.error());
}

Status nameservice::Upsert(const NameserviceUpsertInput& input) {
  if (!enabled()) return Ok();
  if (input.Username.empty()) return Unexpected(errors::New("name cannot be empty"));

  if (input.Uid != 0) {
    // Both ends are allowed here, max_ included.
    if (input.Uid < min_ || input.Uid > max_) {
      return Unexpected(errors::New("uid must be in the range of " + std::to_string(min_) + " to " +
                                    std::to_string(max_)));
    }
    std::string name = input.Username;
    // A name from the provider is stored as given, with no sanitizing or availability check.
    if (!input.UsernameFromProvider) {
      HY_TRY_ASSIGN(auto current, currentAccount(input.UserID));
      HY_TRY_ASSIGN(name, generateUsername(input.Username, input.Uid, input.UserID, current));
    }
    store::NSSPosixUser account{input.UserID, input.Uid, gid_, name};
    // A uid given in the input has no substitute, so a conflict in the store is returned and not
    // retried.
    return store::CreateNSSPosixUser(*st_, account);
  }

  HY_TRY_ASSIGN(auto current, currentAccount(input.UserID));
  std::string hashInput = input.Username;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto [candidate, hashText] = generateUid(hashInput);
    // Set before the checks, so that a rejected candidate leads to a new hash. The chain is
    // deterministic: the same name starts at the same uid while the range is unchanged.
    hashInput = hashText;
    if (!isUidAvailable(candidate, current)) continue;
    std::string name = input.Username;
    if (!input.UsernameFromProvider) {
      HY_TRY_ASSIGN(name, generateUsername(input.Username, candidate, input.UserID, current));
    }
    store::NSSPosixUser account{input.UserID, candidate, gid_, name};
    Status s = store::CreateNSSPosixUser(*st_, account);
    if (s) return Ok();
    // A uid can be free on the system and still clash in the store; of the store's errors, this
    // one alone moves on to the next candidate.
    if (!errors::Is(s.error(), store::ErrorUniqueConstraint)) return s;
  }
  return Unexpected(errors::New("failed to assign a unique uid after 256 attempts."));
}

}  // namespace halyard::users
