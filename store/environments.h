// The execution environment operations of the store: environments with
// their installations and volumes, made through the API or kept in step
// with the definition file. Writes of more than one row join the caller's
// transaction or open one.
#pragma once

#include <string_view>
#include <vector>

#include "store/environment_record.h"
#include "store/executor.h"
#include "store/store.h"
#include "util/errors.h"

namespace halyard::store {

[[nodiscard]] Result<int64_t> CountAllEnvironments(StatementRunner& db);
// Stores the environment (the database makes its GUID), then its
// installations and volumes; every row's id comes back in the record.
[[nodiscard]] Status CreateEnvironment(Store& db, EnvironmentRecord& env);
// Writes title, description, matching and supervisor and replaces the
// installations; the volumes too only while volume mounts are enabled.
// ErrorNoRowsAffected for a missing environment.
[[nodiscard]] Status UpdateEnvironment(Store& db, EnvironmentRecord& env);
// Finds the defined environment by GUID, or else by name (managed by
// "config" first, then unmanaged; two matches fail with
// ErrAmbiguousEnvironmentName), updates or inserts it and replaces its
// installations and volumes. A changed name is refused.
[[nodiscard]] Status UpsertEnvironment(Store& db, EnvironmentRecord& env);
// ErrorNotFound for an unknown GUID, ErrorNoRowsAffected when the row went.
[[nodiscard]] Status RemoveEnvironmentByGuid(Store& db, const GUID& guid);

// By ascending id; with details their installations and volumes too.
[[nodiscard]] Result<std::vector<EnvironmentRecord>> GetAllEnvironments(StatementRunner& db, bool details);
// ErrorNotFound when there is none.
[[nodiscard]] Result<EnvironmentRecord> GetEnvironmentByGuid(StatementRunner& db, const GUID& guid, bool details);
// The first environment of the name the database returns.
[[nodiscard]] Result<EnvironmentRecord> GetEnvironmentByName(StatementRunner& db, std::string_view name,
                                                             bool details);
// Environments of the definition file, by id, without details.
[[nodiscard]] Result<std::vector<EnvironmentRecord>> GetManagedEnvironments(StatementRunner& db);

}  // namespace halyard::store
