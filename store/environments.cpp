/*
 * Reads and writes environments together with their installations and volumes, which live in
 * tables of their own. Writes run inside InTransaction and put the environments row first, because
 * it supplies the Id that installations refer to and the GUID that volumes refer to. Child rows
 * are not compared one by one: they are deleted and inserted anew from the record. Reads fetch the
 * row and add the child rows only when details are requested. Writes also change the caller's
 * record, and a rollback does not undo those changes.
 */
#include "store/environments.h"

#include "store/content_config.h"
#include "store/errors.h"
#include "store/identity_config.h"
#include "util/fmt.h"

namespace halyard::store {

// Reads and writes the installation lists the record keeps to itself.
struct environmentAccess {
  // Points into env, so the result is valid only as long as env is. An unknown type gives nullptr.
  static std::vector<InstallationRecord>* List(EnvironmentRecord& env, std::string_view type) {
    if (type == InstallationTypePython) return &env.python_;
    if (type == InstallationTypeScrivel) return &env.scrivel_;
    if (type == InstallationTypeR) return &env.r_;
    if (type == InstallationTypeTensorFlow) return &env.tensorflow_;
    return nullptr;
  }
  static void Clear(EnvironmentRecord& env) {
    env.python_.clear();
    env.scrivel_.clear();
    env.r_.clear();
    env.tensorflow_.clear();
  }
};

namespace {

// Changes the elements in place, so a type the caller had set is overwritten.
void stamp(std::vector<InstallationRecord>& list, std::string_view type) {
  for (auto& i : list) i.InstallationType = std::string(type);
}

// Drives writeInstallations, which dereferences the result of List unchecked: each entry here
// needs a branch there, and a type missing here would be loaded but not written back.
constexpr std::string_view kTypes[] = {InstallationTypePython, InstallationTypeScrivel, InstallationTypeR,
                                       InstallationTypeTensorFlow};

// Needs env.Id for the installations and env.Guid for the volumes, so the environments row must
// have been read first.
Status readDetails(StatementRunner& db, EnvironmentRecord& env) {
  std::vector<InstallationRecord> installations;
  HY_TRY(db.Select(installations, db.Rebind("SELECT * FROM installations WHERE environment_id = ?"), env.Id));
  // Loading appends to the lists, so without this a second read into the same record would double
  // them.
  environmentAccess::Clear(env);
  for (auto& i : installations) {
    // Types are exact: any other spelling belongs to no list.
    if (auto* list = environmentAccess::List(env, i.InstallationType)) list->push_back(std::move(i));
  }
  HY_TRY(db.Select(env.Volumes, db.Rebind("SELECT * FROM volumes WHERE environment_guid = ?"), env.Guid));
  return Ok();
}

// Works on the record's own lists, so the new row ids land in its elements. It stops at the first
// failure and relies on the caller's transaction to remove the rows already inserted.
Status writeInstallations(StatementRunner& db, EnvironmentRecord& env) {
  for (std::string_view type : kTypes) {
    for (auto& i : *environmentAccess::List(env, type)) {
      // Overwrites any earlier owner, so installations copied from another environment are
      // attached to this one.
      i.EnvironmentId = env.Id;
      HY_TRY(InsertReturning(db,
                             "INSERT INTO installations (environment_id, version, installation_type, path) VALUES "
                             "(:environment_id, :version, :installation_type, :path)",
                             i));
    }
  }
  return Ok();
}

// Takes the GUID from the record, so it must run after the environment's insert has filled it in
// or the upsert has chosen it.
Status writeVolumes(StatementRunner& db, EnvironmentRecord& env) {
  for (auto& v : env.Volumes) {
    v.EnvironmentGuid = env.Guid;
    HY_TRY(InsertReturning(db,
                           "INSERT INTO volumes (environment_guid, volume_type, nfs_host, nfs_export_path, pvc_name, "
                           "target_path, read_only) VALUES (:environment_guid, :volume_type, :nfs_host, "
                           ":nfs_export_path, :pvc_name, :target_path, :read_only)",
                           v));
  }
  return Ok();
}

// Deleting nothing is no error, here and in deleteVolumes: an environment may have no details, and
// the upsert also calls both for a row it has just inserted.
Status deleteInstallations(StatementRunner& db, const EnvironmentRecord& env) {
  HY_TRY(db.Exec(db.Rebind("DELETE FROM installations WHERE environment_id = ?"), env.Id));
  return Ok();
}

Status deleteVolumes(StatementRunner& db, const EnvironmentRecord& env) {
  HY_TRY(db.Exec(db.Rebind("DELETE FROM volumes WHERE environment_guid = ?"), env.Guid));
  return Ok();
}

// The query must have exactly one placeholder, for arg. An empty result becomes ErrorNotFound
// before details are read.
Result<EnvironmentRecord> getOne(StatementRunner& db, std::string_view query, SqlValue arg, bool details) {
  EnvironmentRecord env;
  HY_TRY(NoRowsAs(db.GetArgs(env, db.Rebind(query), {std::move(arg)}), ErrorNotFound));
  if (details) HY_TRY(readDetails(db, env));
  return env;
}

// The unmanaged query needs IS NULL because an SQL comparison with null never matches. A row
// managed by any value other than 'config' is found by neither query.
Result<std::vector<EnvironmentRecord>> selectByName(StatementRunner& db, std::string_view name, bool managed) {
  std::vector<EnvironmentRecord> envs;
  HY_TRY(db.Select(envs,
                   db.Rebind(managed ? "SELECT * FROM environments WHERE name = ? AND managed_by = 'config'"
                                     : "SELECT * FROM environments WHERE name = ? AND managed_by IS NULL"),
                   std::string(name)));
  return envs;
}

// Wraps ErrAmbiguousEnvironmentName with %w, so callers can test for it with errors::Is while the
// text lists the GUIDs to choose from.
Error ambiguousNameError(std::string_view name, const std::vector<EnvironmentRecord>& matches) {
  std::string guids;
  for (const auto& m : matches) {
    if (!guids.empty()) guids += ", ";
    guids += m.Guid.String();
  }
  return Errorf("%w: %q matches %d environments (guids: %s); add a guid to the environment definition to "
                "disambiguate",
                ErrAmbiguousEnvironmentName, std::string(name), static_cast<int>(matches.size()), guids);
}

// The one match of the name, managed ones first; none without error.
Result<std::optional<EnvironmentRecord>> findByName(StatementRunner& db, std::string_view name) {
  // With one managed and one unmanaged match, the first pass returns the managed one and the other
  // is never queried. Two managed matches fail in the first pass, even if there is exactly one
  // unmanaged match.
  for (bool managed : {true, false}) {
    HY_TRY_ASSIGN(auto matches, selectByName(db, name, managed));
    if (matches.size() == 1) return std::optional<EnvironmentRecord>(std::move(matches[0]));
    if (matches.size() > 1) return Unexpected(ambiguousNameError(name, matches));
  }
  return std::optional<EnvironmentRecord>();
}

}  // namespace

bool IsValidMatchingType(std::string_view matching) {
  return matching == "any" || matching == "exact" || matching == "none";
}

// Stamping comes before the copy, so the caller's list and the kept one both carry the type. The
// other setters work the same way.
void EnvironmentRecord::SetPython(std::vector<InstallationRecord>& list) {
  stamp(list, InstallationTypePython);
  python_ = list;
}
void EnvironmentRecord::SetScrivel(std::vector<InstallationRecord>& list) {
  stamp(list, InstallationTypeScrivel);
  scrivel_ = list;
}
void EnvironmentRecord::SetR(std::vector<InstallationRecord>& list) {
  stamp(list, InstallationTypeR);
  r_ = list;
}
void EnvironmentRecord::SetTensorFlow(std::vector<InstallationRecord>& list) {
  stamp(list, InstallationTypeTensorFlow);
  tensorflow_ = list;
}

AuditActionObject EnvironmentRecord::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id.Int64();
  o.ObjectType = "environment";
  o.ObjectDesc = Name;
  return o;
}

zqlog::Fields EnvironmentRecord::AuditLogFields() const {
  return {{"environment_id", Id.Int64()}, {"environment_guid", Guid.String()}};
}

Result<int64_t> CountAllEnvironments(StatementRunner& db) {
  int64_t n = 0;
  HY_TRY(db.Get(n, "SELECT COUNT(*) FROM environments"));
  return n;
}

// The INSERT names neither guid nor managed_by, so values the caller set for them are not stored.
// Definitions that need them go through UpsertEnvironment.
Status CreateEnvironment(Store& db, EnvironmentRecord& env) {
  return InTransaction(db, [&](Store& tx) -> Status {
    env.Created = IdentityNow();
    env.Updated = env.Created;
    // Must come before the details, since it brings back the Id and Guid they are stored under.
    HY_TRY(InsertReturning(tx,
                           "INSERT INTO environments (created_time, updated_time, title, description, cluster_name, "
                           "name, environment_type, matching, supervisor) VALUES (:created_time, :updated_time, "
                           ":title, :description, :cluster_name, :name, :environment_type, :matching, :supervisor)",
                           env));
    HY_TRY(writeInstallations(tx, env));
    return writeVolumes(tx, env);
  });
}

// Finds the row by env.Id alone, while the volumes are replaced by env.Guid, so both must belong
// to the same environment.
Status UpdateEnvironment(Store& db, EnvironmentRecord& env) {
  return InTransaction(db, [&](Store& tx) -> Status {
    env.Updated = IdentityNow();
    HY_TRY_ASSIGN(auto r, tx.NamedExec("UPDATE environments SET updated_time = :updated_time, title = :title, "
                                       "description = :description, matching = :matching, supervisor = :supervisor "
                                       "WHERE id = :id",
                                       env));
    // Stops before the details are touched. A record with an unknown Id but a real Guid would
    // otherwise have the volumes of that GUID's environment deleted.
    if (r.RowsAffected == 0) return Unexpected(ErrorNoRowsAffected);
    HY_TRY(deleteInstallations(tx, env));
    HY_TRY(writeInstallations(tx, env));
    // With mounts disabled the stored volumes stay as they are, even if env.Volumes differs from
    // them.
    if (CurrentContentSettings().ExecutionEnvironmentsVolumeMounts) {
      HY_TRY(deleteVolumes(tx, env));
      HY_TRY(writeVolumes(tx, env));
    }
    return Ok();
  });
}

Status UpsertEnvironment(Store& db, EnvironmentRecord& env) {
  return InTransaction(db, [&](Store& tx) -> Status {
    std::optional<EnvironmentRecord> existing;
    // A name is looked up only when no GUID is given. An unknown GUID does not fall back to the
    // name, so it adds a second environment even if the name is already taken.
    if (IsEmptyGuid(env.Guid)) {
      HY_TRY_ASSIGN(existing, findByName(tx, env.Name));
    } else {
      auto found = GetEnvironmentByGuid(tx, env.Guid, false);
      if (found) {
        existing = std::move(*found);
      } else if (!errors::Is(found.error(), ErrorNotFound)) {
        // Only ErrorNotFound means the environment is new. Any other failure must end here, or a
        // failed lookup would lead to an insert.
        return Unexpected(found.error());
      }
    }
    if (existing) {
      if (existing->Name != env.Name) {
        return Unexpected(Errorf("cannot change name of environment (guid=%s) from %q to %q; remove the old entry "
                                 "and add a new one instead",
                                 existing->Guid.String(), existing->Name, env.Name));
      }
      // Takes over the stored identity, because the UPDATE and the detail writes below go by Id
      // and Guid, and a definition found by name has neither.
      env.Id = existing->Id;
      env.Guid = existing->Guid;
      env.Created = existing->Created;
      env.Updated = IdentityNow();
      // Also writes managed_by, so an unmanaged environment found by name becomes managed when the
      // definition says "config".
      HY_TRY_ASSIGN(auto r, tx.NamedExec("UPDATE environments SET updated_time = :updated_time, title = :title, "
                                         "description = :description, matching = :matching, supervisor = "
                                         ":supervisor, managed_by = :managed_by WHERE id = :id",
                                         env));
      if (r.RowsAffected == 0) return Unexpected(ErrorNoRowsAffected);
    } else {
      // This INSERT names guid, so the value has to be made here when the definition has none.
      if (IsEmptyGuid(env.Guid)) env.Guid = NewGUID();
      env.Created = IdentityNow();
      env.Updated = env.Created;
      HY_TRY(InsertReturning(tx,
                             "INSERT INTO environments (guid, created_time, updated_time, title, description, "
                             "cluster_name, name, environment_type, matching, supervisor, managed_by) VALUES (:guid, "
                             ":created_time, :updated_time, :title, :description, :cluster_name, :name, "
                             ":environment_type, :matching, :supervisor, :managed_by)",
                             env));
    }
    // Runs for both branches, with env.Id and env.Guid now set. Unlike UpdateEnvironment, it
    // replaces volumes whatever the volume mount setting is.
    HY_TRY(deleteInstallations(tx, env));
    HY_TRY(deleteVolumes(tx, env));
    HY_TRY(writeInstallations(tx, env));
    return writeVolumes(tx, env);
  });
}

Status RemoveEnvironmentByGuid(Store& db, const GUID& guid) {
  return InTransaction(db, [&](Store& tx) -> Status {
    // The lookup supplies the numeric id that the installations and the final DELETE need; the
    // details themselves are not, so they are not read.
    HY_TRY_ASSIGN(EnvironmentRecord env, GetEnvironmentByGuid(tx, guid, false));
    HY_TRY(deleteInstallations(tx, env));
    HY_TRY(deleteVolumes(tx, env));
    HY_TRY_ASSIGN(auto r, tx.Exec(tx.Rebind("DELETE FROM environments WHERE id = ?"), env.Id));
    if (r.RowsAffected == 0) return Unexpected(ErrorNoRowsAffected);
    return Ok();
  });
}

Result<std::vector<EnvironmentRecord>> GetAllEnvironments(StatementRunner& db, bool details) {
  std::vector<EnvironmentRecord> envs;
  HY_TRY(db.Select(envs, "SELECT * FROM environments ORDER BY id ASC"));
  if (details) {
    // Costs two further statements per environment: 10 environments with details take 1 + 2 * 10 =
    // 21.
    for (auto& e : envs) HY_TRY(readDetails(db, e));
  }
  return envs;
}

Result<EnvironmentRecord> GetEnvironmentByGuid(StatementRunner& db, const GUID& guid, bool details) {
  // A GUID that cannot be turned into an SQL value fails here, before any statement runs.
  HY_TRY_ASSIGN(SqlValue g, guid.Value());
  return getOne(db, "SELECT * FROM environments WHERE guid = ?", std::move(g), details);
}

// Names are not unique and the query has no order, so a caller that needs one particular
// environment should go by GUID.
Result<EnvironmentRecord> GetEnvironmentByName(StatementRunner& db, std::string_view name, bool details) {
  return getOne(db, "SELECT * FROM environments WHERE name = ? LIMIT 1", SqlValue::Text(std::string(name)), details);
}

Result<std::vector<EnvironmentRecord>> GetManagedEnvironments(StatementRunner& db) {
  std::vector<EnvironmentRecord> envs;
  HY_TRY(db.Select(envs, "SELECT * FROM environments WHERE managed_by = 'config' ORDER BY id ASC"));
  return envs;
}

}  // namespace halyard::store
