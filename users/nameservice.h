// POSIX accounts of users (a uid, the shared group's gid and a POSIX name)
// for content that runs as the signed-in user. Ids come from an FNV-1a hash
// of the name, so a user who keeps the name keeps the id while it is free.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/nameservice.h"
#include "store/store.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::users {

struct NameserviceUpsertInput {
  int64_t UserID = 0;
  std::string Username;
  // 0: no uid was provided.
  uint32_t Uid = 0;
  // Username came from the identity provider as a POSIX name: used as is.
  bool UsernameFromProvider = false;
};

// A user of the operating system's account database.
struct SystemUser {
  std::string Username;
  std::string Uid;
};
// A lookup gives none (no error) for an unknown name or id.
using SystemLookup = std::function<Result<std::optional<SystemUser>>(const std::string&)>;

class Nameservice {
 public:
  virtual ~Nameservice() = default;
  // Writes the user's account; a no-op while
  // EarlyAccess.RunAsCurrentUserSSO is off.
  [[nodiscard]] virtual Status Upsert(const NameserviceUpsertInput& input) = 0;
  [[nodiscard]] virtual Status setMaxUid(uint32_t uid) = 0;
  [[nodiscard]] virtual Status setMinUid(uint32_t uid) = 0;
};

using NameserviceOption = std::function<Status(Nameservice&)>;

// Refuses 0 and 4294967295.
NameserviceOption WithMinUID(uint32_t uid);
// Refuses 0 and 1.
NameserviceOption WithMaxUID(uint32_t uid);

class nameservice final : public Nameservice {
 public:
  nameservice(std::shared_ptr<store::Store> st, uint32_t gid);
  [[nodiscard]] Status Upsert(const NameserviceUpsertInput& input) override;
  [[nodiscard]] Status setMaxUid(uint32_t uid) override;
  [[nodiscard]] Status setMinUid(uint32_t uid) override;

  // The candidate id of a hash input and the hash's decimal text.
  std::pair<uint32_t, std::string> generateUid(std::string_view input) const;
  [[nodiscard]] Result<std::string> generateUsername(const std::string& name, uint32_t uid, int64_t userID,
                                                     const std::optional<store::NSSPosixUser>& current) const;
  uint32_t min() const { return min_; }
  uint32_t max() const { return max_; }

  // Replaceable for tests.
  SystemLookup lookup;
  SystemLookup lookupId;
  // Whether RunAsCurrentUserSSO is on; reads the configuration by default.
  std::function<bool()> enabled;
  std::shared_ptr<zqlog::Logger> logger;

 private:
  bool isUidAvailable(uint32_t uid, const std::optional<store::NSSPosixUser>& current) const;
  bool isUsernameAvailable(const std::string& name, const std::optional<store::NSSPosixUser>& current) const;
  Result<std::optional<store::NSSPosixUser>> currentAccount(int64_t userId) const;

  std::shared_ptr<store::Store> st_;
  uint32_t gid_;
  uint32_t min_ = 1001;
  uint32_t max_ = 65533;
};

// Applies the options in order (the first failure ends it), then requires
// min below max.
[[nodiscard]] Result<std::shared_ptr<nameservice>> NewNameservice(std::shared_ptr<store::Store> st, uint32_t gid,
                                                                  const std::vector<NameserviceOption>& opts);

// Lower case, only a-z, 0-9 and "-", at most 9 characters, starting with a
// letter ("u" put in front otherwise).
std::string sanitizeUsername(std::string_view name);

// The 32-bit FNV-1a hash.
uint32_t fnv1a32(std::string_view bytes);

// The operating system's account lookups by name and by decimal id.
Result<std::optional<SystemUser>> lookupSystemUser(const std::string& name);
Result<std::optional<SystemUser>> lookupSystemUserId(const std::string& uid);

}  // namespace halyard::users
