// A throwaway PostgreSQL 15 cluster shared by the test processes that run at
// the same time: started on first use on a free loopback port in a temporary
// directory (as the user postgres when the tests run as root), stopped and
// removed when the last of them ends. Each test gets a database of its own,
// dropped when its process ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/errors.h"

namespace halyard::store::testing {

// The one role that must log in with a password over TCP.
inline constexpr const char* kPasswordRole = "halyard_token";

class PgCluster {
 public:
  // The cluster, joined (or started) on this process's first call.
  [[nodiscard]] static Result<PgCluster*> Shared();
  // Drops this process's databases, and stops the cluster if no other
  // process uses it.
  static void StopShared();

  // A new empty database; its URL ("postgres://postgres@127.0.0.1:P/NAME").
  [[nodiscard]] Result<std::string> CreateDatabase();
  // A new database copied from the template named templ, which build makes
  // first (given its URL) when the cluster has none of that name yet. The
  // name should tell apart everything build depends on: the template is
  // kept for the cluster's life and shared with other processes.
  [[nodiscard]] Result<std::string> CreateDatabaseFrom(const std::string& templ,
                                                       const std::function<Status(const std::string& url)>& build);
  // The URL of database name on this cluster.
  std::string URL(const std::string& name) const;
  int Port() const { return port_; }
  // Runs SQL on the maintenance database (CREATE ROLE, ...).
  [[nodiscard]] Status Admin(const std::string& sql);
  // Creates kPasswordRole if needed and sets its password.
  [[nodiscard]] Status EnsurePasswordRole(const std::string& password);

 private:
  PgCluster() = default;
  [[nodiscard]] Status Start();
  void Stop();
  [[nodiscard]] Result<std::string> newDatabase(const std::string& templ);

  std::string dir_;
  std::string portFile_;
  int port_ = 0;
  int usersFd_ = -1;
  std::vector<std::string> databases_;
};

// Runs argv (argv[0] a path) and waits; its output goes to logFile (or is
// discarded). As root, asPostgres runs it as the user postgres.
[[nodiscard]] Status RunProgram(std::vector<std::string> argv, bool asPostgres, const std::string& logFile = "");

}  // namespace halyard::store::testing
