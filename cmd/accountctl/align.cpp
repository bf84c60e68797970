#include "cmd/accountctl/align.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <set>

#include "api/api_error.h"
#include "auditing/audit.h"
#include "auth/providers/ldap/auth_provider.h"
#include "auth/providers/ldap/errors.h"
#include "auth/providers/ldap/local_group.h"
#include "auth/providers/providers.h"
#include "config/configuration.h"
#include "locations/server_address.h"
#include "store/groups.h"
#include "store/users.h"
#include "util/encoding.h"
#include "util/fd_reader.h"
#include "util/fmt.h"
#include "util/stdlog.h"

namespace halyard::accountctl {
namespace {

namespace ldap = auth::providers::ldap;
using internal::kUserManager;

constexpr std::string_view kNothingEntered = "nothing entered. returning to the previous screen.";

char firstLower(const std::string& answer) {
  return answer.empty() ? '\0' : static_cast<char>(std::tolower(static_cast<unsigned char>(answer[0])));
}

bool isNotFound(const Error& err) { return api::IsApiErrorCode(err, 4); }

std::string joinQuoted(const std::vector<store::GroupRecord>& groups) {
  std::string out;
  for (const store::GroupRecord& g : groups) out += (out.empty() ? "" : ", ") + Sprintf("%q", g.Name);
  return out;
}

}  // namespace

std::vector<store::AppGroupPrincipal> dedupAppGroupPrincipals(const std::vector<store::AppGroupPrincipal>& entries) {
  std::vector<store::AppGroupPrincipal> out;
  std::set<std::string> seen;
  for (const store::AppGroupPrincipal& e : entries) {
    if (seen.insert(e.App.Guid.String()).second) out.push_back(e);
  }
  return out;
}

std::vector<store::GroupOwnershipRecord> dedupGroupOwnership(const std::vector<store::GroupOwnershipRecord>& rows) {
  std::vector<store::GroupOwnershipRecord> out;
  std::set<std::string> seen;
  for (const store::GroupOwnershipRecord& r : rows) {
    if (seen.insert(r.AppGUID.String()).second) out.push_back(r);
  }
  return out;
}

Result<int64_t> numOwnedContent(store::StatementRunner& db, const std::vector<store::GroupRecord>& groups) {
  std::vector<store::GroupOwnershipRecord> rows;
  for (const store::GroupRecord& g : groups) {
    HY_TRY_ASSIGN(auto got, store::GetGroupOwnershipByGuid(db, g.Guid));
    if (got) rows.insert(rows.end(), got->begin(), got->end());
  }
  return static_cast<int64_t>(dedupGroupOwnership(rows).size());
}

AlignCmd::AlignCmd(GenericCmd shared, std::shared_ptr<io::Reader> in, std::shared_ptr<io::Writer> file,
                   std::string filename)
    : Command(std::move(shared)), in_(std::move(in)), file_(std::move(file)), filename_(std::move(filename)) {
  if (!in_) in_ = util::NewFdReader(STDIN_FILENO, "/dev/stdin");
  groupDeleter_.setOutput(cmd_.out);
}

Status AlignCmd::ParseFlags() { return NewCommandFlags("align-ldap-groups")->Parse(cmd_.args); }

void AlignCmd::print(std::string_view text) { (void)cmd_.out->Write(text); }

Result<std::string> AlignCmd::readAnswer() {
  HY_TRY_ASSIGN(std::string answer, readAnswerLine(*in_));
  if (file_) (void)file_->Write(answer + "\n");
  return answer;
}

Result<bool> AlignCmd::promptForConfirmation() {
  HY_TRY_ASSIGN(std::string answer, promptf("Confirm changes?\n  [Y] Yes,\n  [N] No"));
  return firstLower(answer) == 'y';
}

Status AlignCmd::Run() {
  while (true) {
    HY_TRY_ASSIGN(bool again, pass());
    if (!again) return Ok();
  }
}

Result<bool> AlignCmd::pass() {
  auto cfg = config::Config();
  const std::string name = cfg->Authentication.Provider.String();
  if (name.empty()) return Unexpected(errors::New("Authentication.Provider must be configured"));
  if (name != auth::authcontext::authproviders::LDAP) {
    return Unexpected(errors::New(
        Sprintf("Cannot transfer groups because the authentication provider is %q and not %q", name, "ldap")));
  }
  auto made = auth::providers::NewProvider(name, cmd_.cstore, nullptr, nullptr);
  if (!made) return Unexpected(Errorf("Unable to initialize authentication provider %s: %w", name, made.error()));
  provider_ = *made;
  print("\n\n");

  store::Store& db = *cmd_.cstore;
  // The provider's sections carry the derived settings the decision needs.
  auto* directory = dynamic_cast<ldap::AuthProvider*>(provider_.get());
  const bool local = ldap::IsLocalGroup(directory != nullptr ? directory->Core().Configs : cfg->LDAP);
  origin_ = local ? "remote" : "local";
  target_ = local ? "local" : "remote";
  const store::GroupCountMode mode = local ? store::GroupCountMode::GroupCountRemote : store::GroupCountMode::GroupCountLocal;
  HY_TRY_ASSIGN(std::vector<store::GroupRecord> groups, local ? store::ListRemoteGroups(db) : store::ListLocalGroups(db));
  HY_TRY_ASSIGN(int64_t count, store::CountGroups(db, mode));
  if (count == 0) {
    print(Sprintf("All groups are consistently %s groups as specified by the configuration file.\nNothing to do. "
                  "Exiting.\n",
                  target_));
    return false;
  }
  print(Sprintf("%d %s group(s) are present that need to be altered to complete the migration to using only %s "
                "groups.\n",
                count, origin_, target_));
  HY_TRY_ASSIGN(int64_t reached, numOwnedContent(db, groups));
  print(Sprintf("These %s group(s) collectively have access to %d piece(s) of content.\n", origin_, reached));
  HY_TRY_ASSIGN(std::string summary, promptf("Select an option to continue:\n  [S] Show affected groups,\n  [Q] Quit"));
  if (summary.empty()) return true;
  if (firstLower(summary) != 's') return false;

  for (size_t i = 0; i < groups.size(); i++) {
    print(Sprintf("\nDisplaying %d of %d group(s).\n\n", static_cast<int64_t>(i + 1), static_cast<int64_t>(groups.size())));
    HY_TRY(displayGroupRecord(groups[i]));
    HY_TRY(printContentRelationship({groups[i]}));
  }
  print(Sprintf("\nYou can review the full list at %s.\n\n", filename_));
  print(Sprintf("There are %d affected group(s)", count));
  HY_TRY_ASSIGN(auto noAccess, store::GetNoAccessGroups(db, mode));
  const std::vector<store::GroupRecord> unused = noAccess ? *noAccess : std::vector<store::GroupRecord>{};
  if (!unused.empty()) {
    print(Sprintf(", and %d have no access to content.\n", static_cast<int64_t>(unused.size())));
  } else {
    print(".\n");
  }
  const std::string optionN = unused.empty() ? ""
                                             : std::string("  [N] Remove groups with no access to content") +
                                                   (target_ == "local" ? " and memberships" : "") + ",\n";
  while (true) {
    HY_TRY_ASSIGN(std::string action, promptf("What do you want to do with the affected groups?\n  [R] Remove all,\n%s  "
                                              "[I] Decide individually,\n  [Q] Quit",
                                              optionN));
    if (action.empty()) continue;
    const char a = firstLower(action);
    if (a == 'q') return false;
    if (a == 'i') {
      HY_TRY(interactiveHandle(groups));
      return true;
    }
    if (a != 'r' && !(a == 'n' && !unused.empty())) return true;
    const std::vector<store::GroupRecord>& doomed = a == 'r' ? groups : unused;
    print(Sprintf("The following groups will be deleted: %s\n", joinQuoted(doomed)));
    HY_TRY_ASSIGN(bool yes, promptForConfirmation());
    if (!yes) continue;
    HY_TRY(removeGroups(doomed));
    print(Sprintf("\n%d group(s) deleted.\n", static_cast<int64_t>(doomed.size())));
    return true;
  }
}

Status AlignCmd::removeGroups(const std::vector<store::GroupRecord>& groups) {
  for (const store::GroupRecord& g : groups) {
    groupDeleter_.setGroupRecord(g);
    HY_TRY(groupDeleter_.deleteGroup(*cmd_.cstore));
  }
  return Ok();
}

Status AlignCmd::interactiveHandle(const std::vector<store::GroupRecord>& groups) {
  const std::string resources = target_ == "local" ? "content permissions and members" : "content permissions";
  for (const store::GroupRecord& g : groups) {
    bool removed = false;
    bool next = false;
    while (!removed && !next) {
      print(Sprintf("What do you want to do with the group %q?\n", g.Name));
      HY_TRY_ASSIGN(std::string answer,
                    promptf("  [T] Transfer %s to a %s group and remove the %s group from Orvane Halyard,\n  [R] Remove "
                            "the %s group and all of its content permissions from Orvane Halyard,\n  [S] Skip for now",
                            resources, target_, origin_, origin_));
      const char a = firstLower(answer);
      if (a == 'r') {
        print(Sprintf("The group %q will be deleted.\n", g.Name));
        HY_TRY_ASSIGN(bool yes, promptForConfirmation());
        if (!yes) continue;
        HY_TRY(removeGroups({g}));
        removed = true;
      } else if (a == 't') {
        Result<bool> merged = transferGroups(g);
        if (!merged) {
          print(Sprintf("Error: %s\n", merged.error().Message()));
          continue;
        }
        removed = *merged;
        next = !*merged;
      } else if (a == 's') {
        next = true;
      }
    }
    if (!removed) continue;
    print(origin_ == "local" ? Sprintf("\n%s group deleted.\n", origin_)
                             : Sprintf("\n%s group and its content relationships are removed from the Halyard server.\n",
                                       origin_));
  }
  return Ok();
}

Result<bool> AlignCmd::transferGroups(const store::GroupRecord& source) {
  Result<store::GroupRecord> target = target_ == "local" ? findLocalGroup() : findRemoteLDAPGroup();
  if (!target) return Unexpected(target.error());
  return confirmChanges(source, *target);
}

Result<store::GroupRecord> AlignCmd::findLocalGroup() {
  print("You can list available groups to transfer content and users to by using the 'accountctl list -groups' "
        "command. Only groups created locally are supported.\n");
  HY_TRY_ASSIGN(std::string name,
                promptf("What is the name of the group you would like to transfer content memberships to?\n(Ctrl-C "
                        "aborts) "));
  if (name.empty()) return Unexpected(errors::New(std::string(kNothingEntered)));
  Result<store::GroupRecord> found = store::GetGroupByName(*cmd_.cstore, name);
  if (!found && isNotFound(found.error())) {
    return Unexpected(errors::New(Sprintf("Group %q does not exist. Ensure that you typed the group name correctly "
                                          "or create the group in the dashboard.",
                                          name)));
  }
  return found;
}

Result<store::GroupRecord> AlignCmd::findRemoteLDAPGroup() {
  auto* directory = dynamic_cast<ldap::AuthProvider*>(provider_.get());
  if (directory == nullptr) {
    util::stdlog::Fatal("Tried to find a remote LDAP group for a non-LDAP auth provider. This should never happen.");
  }
  struct ldapConfigContainer {
    std::string Name;
    config::LDAPConfig Config;
    std::shared_ptr<ldap::Client> Client;
  };
  std::vector<ldapConfigContainer> sections;
  for (const auto& [name, section] : config::Config()->LDAP) {
    std::shared_ptr<ldap::Client> client;
    for (const auto& c : directory->Core().Clients) {
      if (c->Name() == name) client = c;
    }
    if (!client) {
      util::stdlog::Fatalf("Unable to find an LDAP client associated with %s, this should never happen", name);
    }
    sections.push_back({name, section, client});
  }
  while (true) {
    size_t active = 0;
    if (sections.size() > 1) {
      print("The following LDAP servers are available from the Orvane Halyard configuration file:\n");
      for (size_t j = 0; j < sections.size(); j++) {
        print(Sprintf("%d - %q\n", static_cast<int64_t>(j),
                      sections[j].Name.empty() ? std::string("Unnamed LDAP Server") : sections[j].Name));
      }
      Result<std::string> answer =
          promptf("Which LDAP server should be used to locate the group? (Enter a number, empty entry returns to "
                  "previous) ");
      if (!answer || answer->empty()) return Unexpected(errors::New(std::string(kNothingEntered)));
      int64_t index = 0;
      auto [end, ec] = std::from_chars(answer->data(), answer->data() + answer->size(), index, 10);
      if (ec != std::errc() || end != answer->data() + answer->size()) {
        print(Sprintf("%q is not a number.\n", *answer));
        continue;
      }
      if (index < 0 || index >= static_cast<int64_t>(sections.size())) {
        print(Sprintf("%q is not an index of a valid server.\n", *answer));
        continue;
      }
      active = static_cast<size_t>(index);
    }
    const ldapConfigContainer& section = sections[active];
    const std::string& attribute = section.Config.GroupUniqueIdAttribute;
    print(Sprintf("If the group you would like to transfer content memberships to has been used in Orvane Halyard "
                  "before, you can find its %q attribute using the 'accountctl list -groups -base64-unique-id'. Do not "
                  "include quotes.\n",
                  attribute));
    Result<std::string> typed = promptf(
        "What is the %q attribute of the group you would like to transfer content memberships to?\n(Empty entry "
        "returns to the previous screen)\n%s",
        attribute, "(Ctrl-C aborts) ");
    if (!typed || typed->empty()) return Unexpected(errors::New(std::string(kNothingEntered)));
    std::string lowered = attribute;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string key = lowered == "dn" ? *typed : util::Base64Encode(*typed);

    Result<store::GroupRecord> stored = store::GetGroupRecordByProviderKey(*cmd_.cstore, store::ProviderKey(key), false);
    if (stored) return stored;
    if (!isNotFound(stored.error())) return Unexpected(stored.error());
    Result<ldap::Group> remote = section.Client->LookupGroupByUniqueId(key);
    if (!remote) {
      // A lookup by DN hears of a missing entry as the server's "no such
      // object" (32) rather than as an empty search.
      if (!errors::Is(remote.error(), ldap::ErrNoMatch) && !ldap::IsErrorWithCode(remote.error(), {32})) {
        return Unexpected(remote.error());
      }
      print("That group does not exist on your LDAP server. Pick a group that exists and try again.\n");
      continue;
    }
    HY_TRY_ASSIGN(std::string confirm, promptf("Found the group %q on the remote server. The group will be "
                                               "provisioned. Press return to confirm. Any other character "
                                               "aborts.\n(Ctrl-C aborts) ",
                                               remote->Name));
    if (!confirm.empty()) return Unexpected(errors::New("Other characters entered, aborted."));
    store::GroupRecord group = remote->AsStoreRecord();
    HY_TRY(store::CreateGroupRecord(*cmd_.cstore, group));
    auditing::AuditBySystem(*cmd_.cstore, kUserManager, store::AuditAction::AddGroup, {{"object", &group}}, group.Name);
    print("Group provisioned successfully.\n\n");
    return group;
  }
}

Result<bool> AlignCmd::confirmChanges(const store::GroupRecord& source, const store::GroupRecord& target) {
  print(Sprintf("Staged changes:\n\nThe %s group %q will have access to the following:\n", target_, target.Name));
  HY_TRY(printContentRelationship({source, target}));
  print(Sprintf("\nThe %s group %q will be removed afterwards.\n", origin_, source.Name));
  HY_TRY_ASSIGN(bool yes, promptForConfirmation());
  if (!yes) return false;
  // Permissions, members and the source's removal commit together; a
  // failed commit is a failed transfer.
  HY_TRY(store::InNewTransaction(*cmd_.cstore, [&](store::Store& tx) {
    return target_ == "local" ? mergeRemoteToLocalGroup(tx, source, target) : mergeLocalToRemoteGroup(tx, source, target);
  }));
  return true;
}

Status AlignCmd::mergeRemoteToLocalGroup(store::Store& tx, const store::GroupRecord& source,
                                         const store::GroupRecord& target) {
  HY_TRY_ASSIGN(store::GroupRecord fresh, store::GetGroupRecordByGuid(tx, source.Guid));
  transferrer_.setGroupRecords(fresh, target);
  HY_TRY(transferrer_.transferGroupAppPermissions(tx));
  HY_TRY(transferrer_.transferGroupMembers(tx));
  groupDeleter_.setGroupRecord(fresh);
  return groupDeleter_.deleteGroup(tx);
}

Status AlignCmd::mergeLocalToRemoteGroup(store::Store& tx, const store::GroupRecord& source,
                                         const store::GroupRecord& target) {
  transferrer_.setGroupRecords(source, target);
  HY_TRY(transferrer_.transferGroupAppPermissions(tx));
  groupDeleter_.setGroupRecord(source);
  return groupDeleter_.deleteGroup(tx);
}

Status AlignCmd::printContentRelationship(const std::vector<store::GroupRecord>& groups) {
  print("Content Relationship:\n");
  std::vector<store::AppGroupPrincipal> entries;
  for (const store::GroupRecord& g : groups) {
    HY_TRY_ASSIGN(auto apps, store::GetGroupApps(*cmd_.cstore, g.Id));
    if (apps) entries.insert(entries.end(), apps->begin(), apps->end());
  }
  if (groups.size() > 1) entries = dedupAppGroupPrincipals(entries);
  if (entries.empty()) print("\t(The group has no permissions to access content)\n");
  for (const store::AppGroupPrincipal& e : entries) displayAppGroupPrincipal(e);
  return Ok();
}

void AlignCmd::displayAppGroupPrincipal(const store::AppGroupPrincipal& entry) {
  Result<locations::ServerAddress> address = locations::NewServerAddress();
  const locations::ServerAddress base = address ? *address : locations::ServerAddress{};
  const std::string link = base.Dashboard("/apps/" + entry.App.Guid.String());
  const std::string role = entry.Role.Role == "owner" ? "collaborator" : entry.Role.Role;
  std::string title = "Untitled Content";
  if (entry.App.Title.Valid && !entry.App.Title.String.empty()) {
    title = entry.App.Title.String;
  } else if (!entry.App.Name.empty()) {
    title = entry.App.Name;
  }
  print(Sprintf("\t- %s (%s) %s\n", title, role, link));
}

Status AlignCmd::displayGroupRecord(const store::GroupRecord& group) {
  if (group.OwnerId == 0) {
    print(Sprintf("Group: %s (%s)\n", group.Name, group.Guid.String()));
    return Ok();
  }
  HY_TRY_ASSIGN(store::UserRecord owner, store::GetUserByGuid(*cmd_.cstore, group.OwnerGuid.GUID));
  print(Sprintf("Group: %s (%s)\nGroup Owner: %s (%s)\n", group.Name, group.Guid.String(), owner.Username,
                group.OwnerGuid.GUID.String()));
  return Ok();
}

}  // namespace halyard::accountctl
