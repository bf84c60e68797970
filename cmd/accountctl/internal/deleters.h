// The deleters: remove one user or one group with everything that refers
// to it, step by step in a fixed order, on the store the caller gives
// (the commands give their open transaction, so nothing is kept until they
// commit). Every removal that matters to the audit log gets its entry in
// the same store. Progress goes through verbosef; secrets (cookie keys,
// reset-token and temporary-password hashes) are never printed, only the
// rows' numbers.
#pragma once

#include <cstdint>
#include <memory>

#include "store/group_record.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"
#include "util/io.h"

namespace halyard::accountctl::internal {

class userDeleter {
 public:
  virtual ~userDeleter() = default;
  [[nodiscard]] virtual Status deleteAPIKeys(store::Store& db) = 0;
  [[nodiscard]] virtual Status deleteAppPermissions(store::Store& db) = 0;
  [[nodiscard]] virtual Status deleteCookies(store::Store& db) = 0;
  [[nodiscard]] virtual Status deleteGroupMemberships(store::Store& db) = 0;
  [[nodiscard]] virtual Status deleteTokens(store::Store& db) = 0;
  [[nodiscard]] virtual Status deleteUser(store::Store& db) = 0;
  [[nodiscard]] virtual Status deleteUserPreferences(store::Store& db) = 0;
  [[nodiscard]] virtual Status deleteVariantSubscriptions(store::Store& db) = 0;
  virtual void logDeletions() = 0;
  virtual void reportComplete() = 0;
  virtual void reportCount() = 0;
  virtual void setUserRecord(const store::UserRecord& user) = 0;
};

class groupDeleter {
 public:
  virtual ~groupDeleter() = default;
  [[nodiscard]] virtual Status deleteAppPermissions(store::Store& db) = 0;
  [[nodiscard]] virtual Status deleteGroup(store::Store& db) = 0;
  [[nodiscard]] virtual Status deleteGroupMemberships(store::Store& db) = 0;
  virtual void logDeletions() = 0;
  virtual void reportComplete() = 0;
  virtual void reportCount() = 0;
  virtual void setGroupRecord(const store::GroupRecord& group) = 0;
};

// The eight user steps in order, stopping at the first failure.
[[nodiscard]] Status deleteUser(store::Store& db, userDeleter& deleter);
// The three group steps in order, stopping at the first failure.
[[nodiscard]] Status deleteGroup(store::Store& db, groupDeleter& deleter);

// The user's unexpired reset tokens one by one, then every user's expired
// ones.
[[nodiscard]] Status deleteAllResetPasswordTokens(store::Store& db, int64_t userId);
// The user's unexpired temporary passwords one by one, then every user's
// expired ones.
[[nodiscard]] Status deleteAllTempPasswords(store::Store& db, int64_t userId);

class simpleUserDeleter final : public userDeleter {
 public:
  [[nodiscard]] Status deleteAPIKeys(store::Store& db) override;
  [[nodiscard]] Status deleteAppPermissions(store::Store& db) override;
  [[nodiscard]] Status deleteCookies(store::Store& db) override;
  [[nodiscard]] Status deleteGroupMemberships(store::Store& db) override;
  [[nodiscard]] Status deleteTokens(store::Store& db) override;
  [[nodiscard]] Status deleteUser(store::Store& db) override;
  [[nodiscard]] Status deleteUserPreferences(store::Store& db) override;
  [[nodiscard]] Status deleteVariantSubscriptions(store::Store& db) override;
  void logDeletions() override;
  void reportComplete() override;
  void reportCount() override;
  void setUserRecord(const store::UserRecord& user) override { userRecord_ = user; }

  int64_t AppPermissionsDeleted = 0;
  int64_t VariantSubscriptionsDeleted = 0;
  int64_t GroupMembershipsDeleted = 0;
  int64_t APIKeysDeleted = 0;

 private:
  store::UserRecord userRecord_;
  bool verbose_ = false;
};

class simpleGroupDeleter final : public groupDeleter {
 public:
  [[nodiscard]] Status deleteAppPermissions(store::Store& db) override;
  [[nodiscard]] Status deleteGroup(store::Store& db) override;
  [[nodiscard]] Status deleteGroupMemberships(store::Store& db) override;
  void logDeletions() override { verbose_ = true; }
  void reportComplete() override;
  void reportCount() override;
  void setGroupRecord(const store::GroupRecord& group) override { groupRecord_ = group; }
  // Where printf writes; the standard line logger while unset.
  void setOutput(std::shared_ptr<io::Writer> out) { output_ = std::move(out); }

  int64_t appPermissionsDeleted = 0;
  int64_t groupMembershipsDeleted = 0;

 private:
  void printf(const std::string& line);

  store::GroupRecord groupRecord_;
  bool verbose_ = false;
  std::shared_ptr<io::Writer> output_;
};

}  // namespace halyard::accountctl::internal
