// The ownership transferrer: stages in the caller's transaction the move of
// the groups, content items, report variants and (on request) API keys one
// user owns to another user, each write touching only the owner column of
// a row still owned by the source, audited as the user manager. Per-item
// permission, subscription and membership work goes to the membership
// transferrer. In detect-only mode it changes nothing and only reports
// what the user still owns.
#pragma once

#include <cstdint>
#include <memory>

#include "cmd/accountctl/internal/membership.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::accountctl::internal {

class ownershipTransferrer {
 public:
  virtual ~ownershipTransferrer() = default;
  virtual void logTransfers() = 0;
  virtual void reportComplete() = 0;
  // Only apiKeys changes the output; the membership and permission lines
  // follow what the membership transferrer ran.
  virtual void reportCount(bool apiKeys, bool memberships, bool permissions) = 0;
  virtual void setUserRecords(const store::UserRecord& source, const store::UserRecord& target) = 0;
  [[nodiscard]] virtual Status transferAPIKeys(store::Store& tx) = 0;
  // tx is shared because the content's jobs are ordered to stop through it.
  [[nodiscard]] virtual Status transferContent(const std::shared_ptr<store::Store>& tx, bool permissions) = 0;
  [[nodiscard]] virtual Status transferGroups(store::Store& tx, bool memberships) = 0;
};

class simpleOwnershipTransferrer final : public ownershipTransferrer {
 public:
  // lgr takes the job terminator's lines.
  simpleOwnershipTransferrer(membershipTransferrer& members, std::shared_ptr<zqlog::Logger> lgr, bool detectOnly)
      : members_(members), lgr_(std::move(lgr)), detectOnly_(detectOnly) {}

  void logTransfers() override;
  void reportComplete() override;
  void reportCount(bool apiKeys, bool memberships, bool permissions) override;
  void setUserRecords(const store::UserRecord& source, const store::UserRecord& target) override;
  [[nodiscard]] Status transferAPIKeys(store::Store& tx) override;
  [[nodiscard]] Status transferContent(const std::shared_ptr<store::Store>& tx, bool permissions) override;
  [[nodiscard]] Status transferGroups(store::Store& tx, bool memberships) override;

  int64_t groupsTransferred = 0;
  int64_t contentTransferred = 0;
  int64_t variantsTransferred = 0;
  int64_t keysTransferred = 0;

 private:
  [[nodiscard]] Status transferVariantsForApp(store::Store& tx, int64_t appId, bool permissions,
                                              const store::GUID& appGuid);

  membershipTransferrer& members_;
  std::shared_ptr<zqlog::Logger> lgr_;
  bool detectOnly_;
  store::UserRecord sourceUserRecord_;
  store::UserRecord targetUserRecord_;
};

}  // namespace halyard::accountctl::internal
