/*
 * Describes the two databases the store works with, core and instrumentation: their tables, their
 * metadata table, where their SQL files lie and how to connect to them. Both are instances of one
 * class that differ only in constructor arguments, one of which is the function that picks a
 * connection string. That function chooses by provider name, giving a file path for sqlite3 and a
 * URL combined with its password for postgres. CoreDB and InstrumentationDB are the references
 * through which other code reaches the sets.
 */
#include "store/table_set.h"

#include "store/connection.h"
#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::store {

namespace {

using ConnFn = Result<std::string> (*)(const StoreOptions&, std::string_view);

class tableSet final : public TableSet {
 public:
  // name is more than a label: it is also the directory under db/ in which the set's schema and
  // upgrade files are looked up.
  tableSet(std::string name, std::vector<std::string> tables, ConnFn conn, std::string metadata)
      : name_(std::move(name)), tables_(std::move(tables)), getConnectionString_(conn), metaDataTableName_(std::move(metadata)) {}

  // For the core set, the suffix "sqlite3" gives db/core/halyarddb.sqlite3.sql, resolved through
  // InstallPath.
  std::string CanonSQLFile(const StoreOptions& options, std::string_view suffix) const override {
    return options.InstallPath(Sprintf("db/%s/halyarddb.%s.sql", name_, std::string(suffix)));
  }
  Result<std::string> ConnectionString(const StoreOptions& options, std::string_view provider) const override {
    return getConnectionString_(options, provider);
  }
  std::string DBUpgradeDir(const StoreOptions& options) const override {
    return options.InstallPath(Sprintf("db/%s/upgrade", name_));
  }
  // This and the two getters below return references into the set. They stay valid for the rest of
  // the run, because the sets are function-local statics.
  const std::string& MetaDataTableName() const override { return metaDataTableName_; }
  const std::string& Name() const override { return name_; }
  const std::vector<std::string>& TableNames() const override { return tables_; }

 private:
  std::string name_;
  std::vector<std::string> tables_;
  // A plain function pointer, so the function keeps no state of its own and works only from the
  // options and provider it is passed.
  ConnFn getConnectionString_;
  std::string metaDataTableName_;
};

// Built on the first call and only once, even with several threads calling. The metadata table
// appears both in the list and as the last argument; keep the two names the same.
const tableSet& core() {
  static const tableSet set(
      "core",
      {"api_key_scopes", "api_keys", "app_environment", "app_environment_variables", "apps", "audit_logs",
       "audit_objects", "bookmarks", "bundle_metadata", "bundles", "casbin_policies", "halyard_hosts",
       "content_posix_account", "cookies", "custom_documentation", "email_send_recipients", "email_sends",
       "encryption_keys", "environment_permissions", "environments", "feature_usage", "git", "groups", "groups_users",
       "installations", "job_killorders", "job_metrics", "job_secrets", "jobs", "ldap_members", "nss_passwd",
       "oauth_access_tokens", "oauth_associations", "oauth_authorization_codes", "oauth_clients",
       "oauth_integration_permissions", "oauth_integrations", "oauth_refresh_tokens", "oauth_sessions",
       "oidc_login_states", "packages", "password_checks", "permission_requests", "permissions", "principals",
       "queue", "rbac_roles", "refresh_tokens", "renderings", "reset_password_tokens", "saml_attr_profiles",
       "schedule", "schedule_history", "selftest_results", "selftests", "server_settings", "shares", "signing_keys",
       "store_metadata", "subscription", "tagmap", "tags", "temp_passwords", "tokens", "user_locks",
       "user_preferences", "users", "vanities", "variants", "volumes"},
      &getCoreConnectionString, "store_metadata");
  return set;
}

const tableSet& instrumentation() {
  static const tableSet set("instrumentation",
                            {"bundle_build_metrics", "content_hits", "instrumentation_store_metadata",
                             "xdm_and_static_hits", "server_uptime", "brisca_app_usage", "user_logins"},
                            &getInstrumentationConnectionString, "instrumentation_store_metadata");
  return set;
}

}  // namespace

// Bound during static initialization. The order across source files is not fixed, so static
// initializers elsewhere must not rely on these two references.
const TableSet& CoreDB = core();
const TableSet& InstrumentationDB = instrumentation();

// The provider must match exactly, case included: "sqlite3" gives a path and "postgres" a URL,
// while anything else, the empty string too, is an error.
Result<std::string> getCoreConnectionString(const StoreOptions& options, std::string_view provider) {
  if (provider == "sqlite3") return options.SQLite.DbPath();
  if (provider == "postgres") {
    auto url = ModifyConnectionURL(*zqlog::DefaultLogger(), "Postgres.URL", "Postgres.Password", options.Postgres.URL,
                                   options.Postgres.Password);
    // The new error names the setting at fault and keeps only the text of the inner one, so
    // callers cannot test for the original error value.
    if (!url) {
      return Unexpected(Errorf("Unable to build a connection URL from Postgres.URL: %s", url.error().Message()));
    }
    return url;
  }
  return Unexpected(Errorf("unknown core database provider: %s", std::string(provider)));
}

// Same choice as for the core database but with settings of its own: nothing here falls back to
// Postgres.URL or its password when the instrumentation ones are empty.
Result<std::string> getInstrumentationConnectionString(const StoreOptions& options, std::string_view provider) {
  if (provider == "sqlite3") return options.SQLite.InstrumentationDbPath();
  if (provider == "postgres") {
    auto url = ModifyConnectionURL(*zqlog::DefaultLogger(), "Postgres.InstrumentationURL",
                                   "Postgres.InstrumentationPassword", options.Postgres.InstrumentationURL,
                                   options.Postgres.InstrumentationPassword);
    if (!url) {
      return Unexpected(
          Errorf("Unable to build a connection URL from Postgres.InstrumentationURL: %s", url.error().Message()));
    }
    return url;
  }
  return Unexpected(Errorf("unknown instrumentation database provider: %s", std::string(provider)));
}

}  // namespace halyard::store
