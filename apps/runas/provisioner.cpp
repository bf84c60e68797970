/*
 * Finds or makes the host account of one content item and keeps its ids in the store.
 * ProvisionContentUser reads the stored row, then has ensureGroup and ensureUser look the name up
 * and run groupadd or useradd when it is absent. Stored ids are wishes: one that cannot be had
 * comes back as an errConflict, and the step is tried once more without it. The group must come
 * first, since useradd is given its gid. The row is written last, and only when there was none or
 * an id was dropped.
 */
#include "apps/runas/provisioner.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>

#include <vector>

#include "store/content_posix_accounts.h"
#include "store/errors.h"
#include "util/capture.h"
#include "util/child_process.h"
#include "util/fmt.h"

namespace halyard::apps::runas {
namespace {

// Stands for no id wanted: ensureGroup and ensureUser then accept whichever id the host has or
// picks.
constexpr int64_t kOmitted = store::OmittedPosixIdentifier;

// A wished-for id that cannot be had.
class errConflict final : public ErrorDetail {
 public:
  explicit errConflict(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

Error conflict(std::string msg) { return errors::Make<errConflict>(std::move(msg)); }
// Tells conflicts, which ProvisionContentUser answers with a second try, from failures such as a
// groupadd error, which it returns at once.
bool isConflict(const Error& e) { return errors::As<errConflict>(e) != nullptr; }

std::optional<Group> groupByName(const std::string& name) {
  auto g = lookupGroup(name);
  if (!g) return std::nullopt;
  return *g;
}

std::optional<std::string> groupNameById(int64_t gid) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(65536);
  // A failed lookup gives nullopt just as a free gid does. groupadd still refuses a gid in use, as
  // it is run without -o.
  if (::getgrgid_r(static_cast<gid_t>(gid), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return std::string(gr.gr_name);
}

std::optional<std::string> userNameById(int64_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return std::string(pw.pw_name);
}

class contentUserProvisioner final : public ContentUserProvisioner {
 public:
  contentUserProvisioner(std::shared_ptr<store::Store> st, Duration limit) : store_(std::move(st)), limit_(limit) {}

  Result<std::string> ProvisionContentUser(zqlog::Logger& logger, int64_t contentId,
                                           const Group& supplementalGroup) override {
    const std::string name = "content-" + std::to_string(contentId);
    int64_t storedUid = kOmitted, storedGid = kOmitted;
    bool stored = false;
    auto row = store::GetContentPosixAccount(*store_, contentId);
    if (row) {
      stored = true;
      storedUid = row->UID;
      storedGid = row->GID;
    } else if (!errors::Is(row.error(), store::ErrorNotFound)) {
      // A store failure ends here, before anything is made on the host; only a missing row lets
      // the work go on with both ids omitted.
      return Unexpected(row.error());
    }

    bool fresh = false;
    // Suppose the row holds 1007 for both ids and another group has taken gid 1007. The first call
    // conflicts, the second makes the group with, say, gid 1012, and useradd then gets -u 1007 -g
    // 1012. Since fresh is set, the row becomes 1007 and 1012.
    auto group = ensureGroup(logger, name, storedGid);
    if (!group && isConflict(group.error())) {
      logger.Infof("Discarding incoming association for Posix group %s: %s", name, group.error().Message());
      group = ensureGroup(logger, name, kOmitted);
      fresh = true;
    }
    if (!group) return Unexpected(group.error());

    auto user = ensureUser(logger, name, storedUid, *group, {supplementalGroup});
    if (!user && isConflict(user.error())) {
      logger.Infof("Discarding incoming association for Posix user %s: %s", name, user.error().Message());
      user = ensureUser(logger, name, kOmitted, *group, {supplementalGroup});
      fresh = true;
    }
    if (!user) return Unexpected(user.error());

    if (!stored || fresh) {
      if (stored) HY_TRY(store::RemoveContentPosixAccount(*store_, contentId));
      HY_TRY(store::SetContentPosixAccount(*store_, contentId, user->Id, group->Gid));
    }
    return user->Name;
  }

 private:
  // Fills output before the status is returned, so that callers can quote it when the command
  // failed. args holds the arguments alone; the path goes in front as argv[0].
  Status run(const std::string& program, const std::vector<std::string>& args, std::string& output) {
    util::Command cmd;
    cmd.path = "/usr/sbin/" + program;
    cmd.args = {cmd.path};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
    util::CmdKillOnExit(cmd, SIGKILL);
    util::SyncBuffer combined;
    Status st = util::RunCaptured(cmd, std::nullopt, {nullptr, nullptr, &combined}, limit_);
    output = combined.String();
    return st;
  }

  Result<Group> ensureGroup(zqlog::Logger& logger, const std::string& name, int64_t gid) {
    // Held across both lookups and groupadd, so that two threads of one provisioner cannot both
    // find the name absent and try to make it. ensureUser takes the same lock, and a std::mutex is
    // not recursive, so neither may call the other.
    std::lock_guard lock(mu_);
    if (auto g = groupByName(name)) {
      if (gid == kOmitted || gid == g->Gid) return *g;
      return Unexpected(conflict(Sprintf("Posix group %s wants gid %d but has %d", name, gid, g->Gid)));
    }
    if (gid != kOmitted) {
      if (auto other = groupNameById(gid))
        return Unexpected(conflict(Sprintf("Posix group %s wants gid %d but it is used by %s", name, gid, *other)));
    }
    std::vector<std::string> args;
    if (gid != kOmitted) args = {"-g", std::to_string(gid)};
    args.push_back(name);
    std::string output;
    if (Status st = run("groupadd", args, output); !st) {
      return Unexpected(Errorf("cannot create Posix group %s: %s; output: %s", name, st.error().Message(), output));
    }
    // Looked up again because groupadd picks the gid when none was given. A different gid here is
    // a conflict, and the second try then finds the group by its name and adopts it.
    HY_TRY_ASSIGN(Group g, lookupGroup(name));
    if (gid != kOmitted && gid != g.Gid)
      return Unexpected(conflict(Sprintf("Posix group %s wants gid %d but has %d", name, gid, g.Gid)));
    logger.Infof("Created Posix group %s with gid %d", name, g.Gid);
    return g;
  }

  Result<User> ensureUser(zqlog::Logger& logger, const std::string& name, int64_t uid, const Group& primary,
                          const std::vector<Group>& supplemental) {
    std::lock_guard lock(mu_);
    if (auto u = lookupUser(name)) {
      if (uid == kOmitted || uid == u->Id) return *u;
      return Unexpected(conflict(Sprintf("Posix user %s wants uid %d but has %d", name, uid, u->Id)));
    }
    if (uid != kOmitted) {
      if (auto other = userNameById(uid))
        return Unexpected(conflict(Sprintf("Posix user %s wants uid %d but it is used by %s", name, uid, *other)));
    }
    std::vector<std::string> args = {"-M", "-s", "/usr/sbin/nologin", "-c", "Orvane Halyard content user"};
    if (uid != kOmitted) {
      args.push_back("-u");
      args.push_back(std::to_string(uid));
    }
    args.push_back("-g");
    args.push_back(std::to_string(primary.Gid));
    if (!supplemental.empty()) {
      std::string gids;
      // Builds the comma-separated list that -G expects: gids 4242 and 50 give "4242,50".
      for (const Group& g : supplemental) gids += (gids.empty() ? "" : ",") + std::to_string(g.Gid);
      args.push_back("-G");
      args.push_back(gids);
    }
    args.push_back(name);
    std::string output;
    if (Status st = run("useradd", args, output); !st) {
      return Unexpected(Errorf("cannot create Posix user %s: %s; output: %s", name, st.error().Message(), output));
    }
    HY_TRY_ASSIGN(User u, lookupUser(name));
    if (uid != kOmitted && uid != u.Id)
      return Unexpected(conflict(Sprintf("Posix user %s wants uid %d but has %d", name, uid, u.Id)));
    logger.Infof("Created Posix user %s with id %d", name, u.Id);
    return u;
  }

  std::shared_ptr<store::Store> store_;
  Duration limit_;
  std::mutex mu_;
};

}  // namespace

// store must not be null by the time ProvisionContentUser is called, since each call begins by
// reading from it.
std::unique_ptr<ContentUserProvisioner> NewContentUserProvisioner(std::shared_ptr<store::Store> store,
                                                                  Duration timeLimit) {
  return std::make_unique<contentUserProvisioner>(std::move(store), timeLimit);
}

}  // namespace halyard::apps::runas
