#include "cmd/accountctl/list.h"

#include <algorithm>
#include <map>
#include <vector>

#include "auth/providers/ldap/auth_provider.h"
#include "auth/providers/providers.h"
#include "cmd/accountctl/uniqueid.h"
#include "config/configuration.h"
#include "store/groups.h"
#include "store/users.h"
#include "util/csv.h"
#include "util/fmt.h"
#include "util/stdlog.h"
#include "util/tabwriter.h"

namespace halyard::accountctl {
namespace {

// One user or group as the command shows it: every column's text by name,
// and the numbers the sort compares numerically.
struct Row {
  int64_t id = 0;
  int64_t ownerId = 0;
  store::ProviderKey key;  // as stored, for the directory
  std::map<std::string, std::string> cells;
};

using Columns = std::vector<std::string>;

std::vector<std::string> pick(const Row& row, const Columns& columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const std::string& c : columns) out.push_back(row.cells.at(c));
  return out;
}

std::string joinLine(const std::vector<std::string>& cells) {
  std::string line;
  for (size_t i = 0; i < cells.size(); i++) line += (i == 0 ? "" : "\t") + cells[i];
  return line + "\n";
}

// Stable: equal keys keep the store's order. Keys the table does not know
// (or capitalised ones) sort by ID.
void sortRows(std::vector<Row>& rows, const std::string& key, const std::map<std::string, std::string>& textKeys,
              bool byOwnerId) {
  if (byOwnerId && key == "ownerid") {
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.ownerId < b.ownerId; });
    return;
  }
  auto column = textKeys.find(key);
  if (column == textKeys.end()) {
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
    return;
  }
  const std::string& name = column->second;
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Row& a, const Row& b) { return a.cells.at(name) < b.cells.at(name); });
}

const std::map<std::string, std::string> kUserSortKeys{
    {"dn", "DN"},         {"guid", "GUID"},         {"uniqueid", "UniqueID"}, {"firstname", "First"},
    {"lastname", "Last"}, {"username", "Username"}, {"email", "Email"},       {"role", "Role"},
    {"locked", "Locked"}};
const std::map<std::string, std::string> kGroupSortKeys{
    {"name", "Name"}, {"ownerguid", "OwnerGUID"}, {"dn", "DN"}, {"guid", "GUID"}, {"uniqueid", "UniqueID"}};

// What one listing writes: the CSV file's records, then the table with its
// header (left out beside a CSV file) and its lines.
struct Listing {
  std::string fileName;  // empty: no file
  std::vector<Row> fileRows;
  Columns fileColumns;
  bool header = true;
  std::vector<Row> tableRows;
  Columns tableColumns;
};

Status writeCSVFile(const Listing& l) {
  HY_TRY_ASSIGN(std::shared_ptr<io::WriteCloser> file, CreatePrivateFile(l.fileName));
  auto buffered = std::make_shared<BufferedWriter>(file, 4096);
  util::CSVWriter csv(buffered);
  Status written = Ok();
  for (const Row& row : l.fileRows) {
    written = csv.Write(pick(row, l.fileColumns));
    if (!written) break;
  }
  // Flushed and closed on every way out; their own failures are not told.
  (void)buffered->Flush();
  (void)file->Close();
  return written;
}

Status writeListing(const std::shared_ptr<io::Writer>& out, const Listing& l) {
  util::TabWriter table(out);
  if (!l.fileName.empty()) HY_TRY(writeCSVFile(l));
  if (l.header && !l.tableColumns.empty()) {
    table.Write(joinLine(l.tableColumns));
    Columns dashes;
    for (const std::string& c : l.tableColumns) dashes.emplace_back(c.size(), '-');
    table.Write(joinLine(dashes));
  }
  for (const Row& row : l.tableRows) table.Write(joinLine(pick(row, l.tableColumns)));
  return table.Flush();
}

Columns withDN(Columns columns, bool ldap) {
  if (ldap) columns.insert(columns.end() - 1, "DN");
  return columns;
}

// The rows, in their order, whose key the lookup does not resolve, however
// it fails: a directory that cannot be reached resolves nothing.
template <class Lookup>
std::vector<Row> keepUnresolved(const std::vector<Row>& rows, Lookup lookup) {
  std::vector<Row> out;
  for (const Row& r : rows) {
    if (!lookup(r.key)) out.push_back(r);
  }
  return out;
}

std::vector<Row> filterUnreachableUsers(auth::providers::ldap::AuthProvider& ldapProvider,
                                        const std::vector<Row>& users) {
  return keepUnresolved(users, [&](const store::ProviderKey& k) {
    return ldapProvider.LookupUserByProviderKey(k).has_value();
  });
}

std::vector<Row> filterUnreachableGroups(auth::providers::ldap::AuthProvider& ldapProvider,
                                         const std::vector<Row>& groups) {
  return keepUnresolved(groups, [&](const store::ProviderKey& k) {
    return ldapProvider.LookupGroupByProviderKey(k).has_value();
  });
}

// The unreachable mode's listing: the DN always, and with -csv the file
// alone.
Listing unreachableListing(std::vector<Row> rows, Columns columns, bool csv, const std::string& fileName) {
  Listing l;
  l.fileColumns = columns;
  l.tableColumns = std::move(columns);
  if (csv) {
    l.fileName = fileName;
    l.fileRows = std::move(rows);
    l.header = false;
  } else {
    l.tableRows = std::move(rows);
  }
  return l;
}

}  // namespace

Status ListCmd::ParseFlags() {
  auto flags = NewCommandFlags("list");
  flags->BoolVar(&flags_.users, "users", true, "List users (default).");
  flags->BoolVar(&flags_.groups, "groups", false, "List groups.");
  flags->BoolVar(&flags_.csvOutput, "csv", false, "Output list to CSV.");
  flags->StringVar(&flags_.sort, "sort", "",
                   "Sort by given user or group attribute. Ex: name, guid, ownerguid, username, dn, etc.");
  flags->BoolVar(&flags_.includeLocked, "include-locked", false, "Include locked users.");
  flags->BoolVar(&flags_.detectUnreachable, "detect-unreachable", false, "Detect unreachable records. [LDAP only]");
  flags->BoolVar(&flags_.base64, "base64-unique-id", false, "Decode base64-encoded UniqueID values.");
  flags->BoolVar(&flags_.forceHex, "force-hex", false, "Decoded base64 values are always shown as hex.");
  flags->BoolVar(&flags_.forceMs, "force-ms-guid", false,
                 "Force interpreting binary GUIDs/UUIDs in the Microsoft format first.");
  flags->BoolVar(&flags_.local, "local", false, "List local groups");
  flags->BoolVar(&flags_.remote, "remote", false, "List remote groups");
  return flags->Parse(cmd_.args);
}

Status ListCmd::Run() {
  const bool ldap = config::Config()->Authentication.Provider.String() == "ldap";
  return flags_.groups ? listGroups(ldap) : listUsers(ldap);
}

Result<std::shared_ptr<auth::providers::ldap::AuthProvider>> ListCmd::checkUnreachable(std::string_view what) {
  const std::string provider = config::Config()->Authentication.Provider.String();
  if (provider.empty()) return Unexpected(errors::New("Authentication.Provider must be configured"));
  if (provider != "ldap") {
    return Unexpected(Errorf("Cannot detect unreachable %s because the authentication provider is '%s' and not 'ldap'.",
                             what, provider));
  }
  auto made = auth::providers::NewProvider(provider, cmd_.cstore, nullptr, nullptr);
  if (!made) return Unexpected(Errorf("Unable to initialize authentication provider %s: %w", provider, made.error()));
  auto ldapProvider = std::dynamic_pointer_cast<auth::providers::ldap::AuthProvider>(*made);
  if (!ldapProvider) return Unexpected(errors::New("not an LDAP provider"));
  return ldapProvider;
}

Status ListCmd::listUsers(bool ldap) {
  if (flags_.local || flags_.remote) {
    util::stdlog::Fatal("Invalid flag combination: local and/or remote are not supported for listing users.");
  }
  HY_TRY_ASSIGN(std::vector<store::UserRecord> users, store::ListAllUsers(*cmd_.cstore));
  util::stdlog::Println("Listing users");
  std::vector<Row> rows;
  for (const store::UserRecord& u : users) {
    Row r;
    r.id = u.Id;
    r.key = u.ProviderKey;
    r.cells = {{"GUID", u.Guid.String()},
               {"ID", std::to_string(u.Id)},
               {"Username", u.Username},
               {"First", u.FirstName},
               {"Last", u.LastName},
               {"Email", u.Email},
               {"Role", u.UserRole},
               {"Locked", u.Locked ? "true" : "false"},
               {"DN", u.DN.String},
               {"UniqueID", decodeUniqueId(u.ProviderKey.String(), flags_.base64, flags_.forceHex, flags_.forceMs)}};
    rows.push_back(std::move(r));
  }
  sortRows(rows, flags_.sort, kUserSortKeys, false);

  Listing l;
  l.fileName = flags_.csvOutput ? "users.csv" : "";
  l.header = !flags_.csvOutput;
  const Columns base{"GUID", "ID", "Username", "First", "Last", "Email", "Role", "UniqueID"};
  if (flags_.includeLocked) {
    Columns locked = base;
    locked.insert(locked.end() - 1, "Locked");
    l.tableColumns = withDN(locked, ldap);
    l.tableRows = rows;
  } else if (flags_.detectUnreachable) {
    HY_TRY_ASSIGN(auto ldapProvider, checkUnreachable("users"));
    return writeListing(cmd_.out, unreachableListing(filterUnreachableUsers(*ldapProvider, rows), withDN(base, true),
                                                     flags_.csvOutput, "users.csv"));
  } else {
    l.tableColumns = withDN(base, ldap);
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(l.tableRows),
                 [](const Row& r) { return r.cells.at("Locked") == "false"; });
  }
  l.fileColumns = l.tableColumns;
  l.fileRows = rows;
  return writeListing(cmd_.out, l);
}

Status ListCmd::listGroups(bool ldap) {
  if (flags_.local && flags_.remote) {
    util::stdlog::Fatal("Invalid flag combination: local and remote cannot be invoked together.");
  }
  Result<std::vector<store::GroupRecord>> groups;
  std::string_view listing;
  if (flags_.local) {
    groups = store::ListLocalGroups(*cmd_.cstore);
    listing = "Listing local groups";
  } else if (flags_.remote) {
    groups = store::ListRemoteGroups(*cmd_.cstore);
    listing = "Listing remote groups";
  } else {
    groups = store::ListAllGroups(*cmd_.cstore);
    listing = "Listing groups";
  }
  if (!groups) return Unexpected(groups.error());
  util::stdlog::Println(listing);
  std::vector<Row> rows;
  for (const store::GroupRecord& g : *groups) {
    Row r;
    r.id = g.Id.Int64();
    r.ownerId = g.OwnerId;
    r.key = g.ProviderKey;
    // A group without owner shows the nil GUID.
    r.cells = {{"GUID", g.Guid.String()},
               {"ID", std::to_string(g.Id.Int64())},
               {"Name", g.Name},
               {"DN", g.DN.String},
               {"OwnerID", std::to_string(g.OwnerId)},
               {"OwnerGUID", g.OwnerGuid.GUID.String()},
               {"UniqueID", decodeUniqueId(g.ProviderKey.String(), flags_.base64, flags_.forceHex, flags_.forceMs)}};
    rows.push_back(std::move(r));
  }
  sortRows(rows, flags_.sort, kGroupSortKeys, true);
  if (flags_.detectUnreachable) {
    HY_TRY_ASSIGN(auto ldapProvider, checkUnreachable("groups"));
    return writeListing(cmd_.out, unreachableListing(filterUnreachableGroups(*ldapProvider, rows),
                                                     {"GUID", "ID", "Name", "DN", "UniqueID"}, flags_.csvOutput,
                                                     "groups.csv"));
  }

  Listing l;
  l.fileName = flags_.csvOutput ? "groups.csv" : "";
  l.fileRows = rows;
  l.fileColumns = {"GUID", "ID", "Name", "OwnerID", "OwnerGUID", "UniqueID"};
  l.header = !flags_.csvOutput;
  l.tableColumns = l.fileColumns;
  // The directory's name follows the group's own.
  if (ldap) l.tableColumns.insert(l.tableColumns.begin() + 3, "DN");
  l.tableRows = rows;
  return writeListing(cmd_.out, l);
}

}  // namespace halyard::accountctl
