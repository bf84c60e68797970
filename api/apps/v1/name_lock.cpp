/*
 * Checks that an owner has no item of a given name, on PostgreSQL after taking an advisory lock
 * that lasts until the caller's transaction ends.
 */
#include "api/apps/v1/name_lock.h"

#include <cstdint>
#include <string>

#include "api/api_error.h"
#include "store/app_roles.h"

namespace halyard::api::apps::v1 {
namespace {

constexpr int32_t kCreateLockClass = 0x61707073;

// A lock key for one owner and name, the same on every host.
int32_t createLockKey(int64_t principal, std::string_view name) {
  // FNV-1a over the decimal owner, a slash and the name. The slash keeps owner 1 with "2x"
  // ("1/2x") apart from owner 12 with "x" ("12/x"). Colliding keys only make unrelated writers
  // wait.
  uint32_t h = 2166136261u;
  auto mix = [&](unsigned char c) { h = (h ^ c) * 16777619u; };
  for (char c : std::to_string(principal)) mix(static_cast<unsigned char>(c));
  mix('/');
  for (char c : name) mix(static_cast<unsigned char>(c));
  return static_cast<int32_t>(h);
}

}  // namespace

Status LockAndCheckNameFree(store::Store& tx, store::PrincipalRecordId owner, std::string_view name) {
  if (tx.DriverName() == store::kPostgresDriverName) {
    // The lock must come before the lookup; taken after it, two writers could both have seen the
    // name free.
    HY_TRY(tx.Exec("SELECT pg_advisory_xact_lock($1, $2)", kCreateLockClass, createLockKey(owner.Int64(), name)));
  }
  auto existing = store::GetAppByPrincipalAndName(tx, owner, name);
  if (existing) return Unexpected(NewApiUserError(26));
  // Code 4, not found, is the good outcome here; any other error leaves the question open and is
  // passed on.
  if (!IsApiErrorCode(existing.error(), 4)) return Unexpected(existing.error());
  return Ok();
}

}  // namespace halyard::api::apps::v1
