// One open directory connection and the layer under every directory
// operation: opening (plain, StartTLS or LDAPS), simple binds, the one
// search routine with paging and error mapping, and attribute access.
// A connection lives for one operation; nothing is pooled.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.h"
#include "util/errors.h"
#include "util/fmt.h"
#include "util/value.h"
#include "zqlog/debug_logger.h"

typedef struct ldap LDAP;  // NOLINT: the library's own handle type

namespace halyard::auth::providers::ldap {

// One attribute of an entry as the server named it; values are raw bytes.
struct Attribute {
  std::string Name;
  std::vector<std::string> Values;
};

struct Entry {
  std::string DN;
  std::vector<Attribute> Attributes;
};

enum class Scope { kBaseObject = 0, kWholeSubtree = 2 };

struct SearchRequest {
  std::string BaseDN;
  Scope scope = Scope::kWholeSubtree;
  // 0: never dereference aliases.
  int DerefAliases = 0;
  // 0: no limit.
  int SizeLimit = 0;
  // Whole seconds; 0: no limit.
  int TimeLimit = 0;
  bool TypesOnly = false;
  std::string Filter;
  std::vector<std::string> Attributes;
};

struct SearchResult {
  std::vector<Entry> Entries;
  // Continuation references the server sent instead of entries.
  std::vector<std::string> Referrals;
};

// What the directory routines need of a connection, so that a test may hand
// them a recorded one.
class ldapSearchConnection {
 public:
  virtual ~ldapSearchConnection() = default;
  // Traces entry as JSON in the field results while debugging is on.
  virtual void DebugResultLDAPEntry(std::string_view message, const Entry& entry) = 0;
  virtual void Debug(const std::string& line) = 0;
  // Whether debug lines are written; nothing is formatted otherwise.
  virtual bool Debugging() const = 0;
  template <class... Args>
  void Debugf(std::string_view format, const Args&... args) {
    if (Debugging()) Debug(Sprintf(format, args...));
  }
  // A failure is the library's error (LDAPError) with its result code.
  [[nodiscard]] virtual Result<SearchResult> Search(const SearchRequest& request) = 0;
  // Repeats the search with the paged-results control until the server's
  // cookie is empty; all entries come back together.
  [[nodiscard]] virtual Result<SearchResult> SearchWithPaging(const SearchRequest& request, uint32_t pageSize) = 0;
};

// An open connection, owned; closed by closeConnection or, failing that,
// when destroyed.
class Connection final : public ldapSearchConnection {
 public:
  Connection(std::shared_ptr<zqlog::DebugLogger> debugLogger, LDAP* conn, std::string id);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void DebugResultLDAPEntry(std::string_view message, const Entry& entry) override;
  void Debug(const std::string& line) override { debugLogger_->Debugf("%s", line); }
  bool Debugging() const override { return debugLogger_->Enabled(); }
  [[nodiscard]] Result<SearchResult> Search(const SearchRequest& request) override;
  [[nodiscard]] Result<SearchResult> SearchWithPaging(const SearchRequest& request, uint32_t pageSize) override;

  // Simple bind; allowEmptyPassword makes an empty password an
  // unauthenticated bind.
  [[nodiscard]] Status SimpleBind(const std::string& name, const std::string& password);
  // Upgrades the plain connection.
  [[nodiscard]] Status StartTLS();
  // Traces this connection's searches and their answers from now on, as
  // debug lines beginning "[TRACE]". Binds are never traced; call it after
  // them all the same.
  void EnableTracing();
  void Close();

  const std::string ID;
  const std::shared_ptr<zqlog::DebugLogger>& DebugLogger() const { return debugLogger_; }

 private:
  [[nodiscard]] Result<SearchResult> searchPage(const SearchRequest& request, uint32_t pageSize, std::string& cookie);

  void trace(const std::string& line);

  std::shared_ptr<zqlog::DebugLogger> debugLogger_;
  LDAP* conn_;
  bool tracing_ = false;
};

// How the TLS of a section is set up.
struct TLSConfig {
  // The name the server's certificate must carry.
  std::string ServerName;
  bool InsecureSkipVerify = false;
  // Set with TLSCACertificate: that file alone is trusted. False keeps the
  // system's roots.
  bool OwnRoots = false;
  std::string CAFile;
  // The file held no certificate: nothing verifies.
  bool EmptyPool = false;
};

// Fails only when TLSCACertificate cannot be read.
[[nodiscard]] Result<TLSConfig> getTLSConfig(const config::LDAPConfig& conf);
// A new, unbound connection to ServerAddress; the library's network error
// when it cannot be opened within 60 seconds.
[[nodiscard]] Result<std::unique_ptr<Connection>> getConnection(const std::shared_ptr<zqlog::DebugLogger>& debugLogger,
                                                                const config::LDAPConfig& conf);
std::unique_ptr<Connection> NewConnection(const std::shared_ptr<zqlog::DebugLogger>& debugLogger, LDAP* conn,
                                          std::string id);
// The library's bind error unchanged (result code 49: invalid credentials).
[[nodiscard]] Status bindAs(Connection& conn, const std::string& name, const std::string& password);
void closeConnection(Connection& conn);

// A subtree search. pageSize <= 0 sends one plain search. Result code 4
// becomes API error 83; other failures are the library's errors.
[[nodiscard]] Result<std::vector<Entry>> searchLDAP(const zqlog::DebugLogger& debugLogger,
                                                    ldapSearchConnection& conn, const std::string& baseDN,
                                                    const std::string& filter, Duration timeLimit,
                                                    const std::vector<std::string>& attributes, int64_t pageSize);

// The values of the first attribute whose name equals name under case
// folding; none for an empty name (silently) or a missing attribute.
std::vector<std::string> getAttributeValuesCaseInsensitive(const zqlog::DebugLogger& debugLogger, const Entry& entry,
                                                           const std::string& name);
// The first of those values, or "".
std::string getAttributeValueCaseInsensitive(const zqlog::DebugLogger& debugLogger, const Entry& entry,
                                             const std::string& name);

// Whole seconds of d, truncated.
int wholeSeconds(Duration d);

}  // namespace halyard::auth::providers::ldap
