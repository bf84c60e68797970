/*
 * Builds the list of bind mounts for one sandboxed process and works out its temporary and home
 * directories. The named mount functions add their entries first; then FinalizeMounts or
 * FinalizeNoMounts creates the workspace directory, picks the home directory and locks the list.
 * After that Add refuses further entries, while Get and Resolve still read them. The order of
 * entries matters, since Resolve applies them one after another.
 */
#include "job/mounts/mounts.h"

#include <unistd.h>

#include "config/accessors.h"
#include "config/configuration.h"
#include "config/datadirs.h"
#include "job/jobutil/jobutil.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"

namespace halyard::job::mounts {

namespace {

class defaultMounts final : public MountManager {
 public:
  Result<std::string> Add(std::string_view from, std::string_view to, bool writable) override {
    if (locked_) {
      return std::unexpected(Errorf("cannot bind mount from %s to %s (writable: %v): mounts are locked",
                                    std::string(from), std::string(to), writable));
    }
    if (from.empty()) return std::unexpected(errors::New("cannot bind mount from an empty path"));
    if (from.front() != '/') {
      return std::unexpected(errors::New("cannot bind mount from relative path: " + std::string(from)));
    }
    if (to.empty()) return std::unexpected(errors::New("cannot bind mount to an empty path"));
    if (to.front() != '/') return std::unexpected(errors::New("cannot bind mount to relative path: " + std::string(to)));
    // Nothing is merged or replaced: the same source may appear many times, as the empty directory
    // does when it masks several targets.
    Mounts.push_back({std::string(from), std::string(to), writable});
    return std::string(to);
  }
  const std::vector<mount>& Get() const override { return Mounts; }
  void Lock() override { locked_ = true; }
  bool MountSupported() const override { return true; }
  // Each mount works on the result of the one before. With /srv/a to /x and then /x to /y, the
  // path /srv/a/f becomes /x/f and then /y/f; added the other way round, it would end as /x/f.
  std::string Resolve(std::string_view path) const override {
    std::string p(path);
    for (const auto& m : Mounts) {
      if (p == m.From) {
        p = m.To;
        continue;
      }
      auto rel = config::relativePath(m.From, p);
      // A relative path that climbs out means p is not below this mount. The slash in "../"
      // matters: an entry named "..data" lies inside and must still be mapped.
      if (!rel || *rel == ".." || rel->starts_with("../")) continue;
      p = util::JoinPath(m.To, *rel);
    }
    return p;
  }

 private:
  std::vector<mount> Mounts;
  bool locked_ = false;
};

// wrap becomes part of the format string, so it must hold no percent signs; the callers pass fixed
// text.
Status add(MountManager& m, std::string_view from, std::string_view to, bool writable, std::string_view wrap) {
  auto r = m.Add(from, to, writable);
  if (!r) return std::unexpected(Errorf(std::string(wrap) + ": %w", r.error()));
  return Ok();
}

Status addPlain(MountManager& m, std::string_view from, std::string_view to) {
  auto r = m.Add(from, to, true);
  if (!r) return std::unexpected(r.error());
  return Ok();
}

// The home directory of runAs when it is set and there, else fallback.
Result<std::string> homeOr(std::string_view runAs, const std::string& fallback) {
  auto home = jobutil::GetUserHomeDir(runAs);
  // A failed lookup is reported; the fallback covers only a home that is unset or does not exist.
  if (!home) return std::unexpected(home.error());
  return !home->Dir.empty() && home->Exists ? home->Dir : fallback;
}

Result<std::string> createWorkspace(const Finalizer& f, int64_t appId, std::string_view runAs) {
  // runAs serves as both the user and the group name.
  auto owners = f.owners.NewOwnersForRuntime(appId, runAs, runAs);
  if (!owners) return std::unexpected(owners.error());
  return f.permissions.CreateWorkspaceDirectory(*owners);
}

}  // namespace

std::unique_ptr<MountManager> NewDefaultMounts() { return std::make_unique<defaultMounts>(); }

// The named mounts differ in target, error text and access. The stowaway and Python environment
// caches are read-only, the others writable.
Status MountApplication(const config::Configuration& c, std::string_view appDir, MountManager& m) {
  return add(m, appDir, config::AppDir(c.Mount), true, "cannot configure content mount");
}
Status MountBookmarks(const config::Configuration& c, std::string_view bookmarksDir, MountManager& m) {
  return add(m, bookmarksDir, config::BookmarksDir(c.Mount), true, "cannot configure bookmarks mount");
}
Status MountOutput(const config::Configuration& c, std::string_view outputDir, MountManager& m) {
  return add(m, outputDir, config::OutputDir(c.Mount), true, "cannot configure report output mount");
}
Status MountJobLogs(std::string_view jobDir, std::string_view sandboxJobDir, MountManager& m) {
  return add(m, jobDir, sandboxJobDir, true, "cannot configure job mount");
}
Status MountStowawayCache(const config::Configuration& c, std::string_view stowawayCacheDir, MountManager& m) {
  return add(m, stowawayCacheDir, config::StowawayCacheDir(c.Mount), false,
             "cannot configure read-only stowaway cache mount");
}
Status MountRLibrary(const config::Configuration& c, std::string_view rDir, MountManager& m) {
  return add(m, rDir, config::RLibraryDir(c.Mount), true, "cannot configure R library mount");
}
Status MountPythonEnvironmentCacheDir(const config::Configuration& c, std::string_view pyEnvironmentCacheDir,
                                      MountManager& m) {
  return add(m, pyEnvironmentCacheDir, config::PythonEnvironmentCacheDir(c.Mount), false,
             "cannot configure read-only Python environment cache mount");
}
Status MountGitCacheDir(const config::Configuration& c, std::string_view dir, MountManager& m) {
  return add(m, dir, config::GitCacheDir(c.Mount), true, "cannot configure Git cache mount");
}

// Without mount support the list is still locked, and the returned directories are empty strings.
Result<FinalDirs> FinalizeMounts(const Finalizer& f, MountManager& m, int64_t appId, std::string_view runAs) {
  if (!m.MountSupported()) {
    m.Lock();
    return FinalDirs{};
  }
  const auto& c = f.config;
  const std::string& empty = config::EmptyDir(c.Mount);
  const std::string& tmp = config::TempDir(c.Mount);
  // Binding the empty directory over a path hides what the path holds. An empty or relative
  // directory setting makes Add fail and ends the call; no workspace exists yet, so there is
  // nothing to undo.
  if (auto st = addPlain(m, empty, c.SQLite.Dir); !st) return std::unexpected(st.error());
  if (auto st = addPlain(m, empty, c.Server.DataDir); !st) return std::unexpected(st.error());
  for (const auto& dir : jobutil::FindConfigDirectories()) {
    if (auto st = addPlain(m, empty, dir); !st) return std::unexpected(st.error());
  }
  // From here on errors must leave through fail, or the new directory would stay behind.
  auto workspace = createWorkspace(f, appId, runAs);
  if (!workspace) return std::unexpected(workspace.error());
  // Only an empty workspace goes; anything the process could have left is kept.
  auto fail = [&](const Error& e) -> Result<FinalDirs> {
    ::rmdir(workspace->c_str());
    return std::unexpected(e);
  };
  // Comes before the mask over the workspaces directory, which contains this one: when mounts are
  // applied in order, the source is still visible as it is bound.
  if (auto st = addPlain(m, *workspace, tmp); !st) return fail(st.error());
  if (auto st = addPlain(m, empty, config::WorkspacesDir(c.Server)); !st) return fail(st.error());

  auto home = jobutil::GetUserHomeDir(runAs);
  if (!home) return fail(home.error());
  std::string sandboxHome;
  if (c.Applications.HomeMounting) {
    // With home mounting the process gets its home at /home, backed by the user's directory if
    // that exists and by the temporary directory if not.
    const std::string candidate = home->Exists ? home->Dir : tmp;
    if (!candidate.empty()) {
      if (auto st = addPlain(m, candidate, "/home"); !st) return fail(st.error());
    }
    sandboxHome = "/home";
  } else {
    sandboxHome = !home->Dir.empty() && home->Exists ? home->Dir : tmp;
  }
  // Locked last because Add fails on a locked list. A call that failed earlier leaves the list
  // open, with the entries added so far.
  m.Lock();
  // The first two name the same directory, as the process sees it and as the host does.
  return FinalDirs{tmp, *workspace, sandboxHome};
}

// Adds no entries but still locks the list. Paths are the same inside and outside here, so a user
// without a usable home gets the workspace itself.
Result<FinalDirs> FinalizeNoMounts(const Finalizer& f, MountManager& m, int64_t appId, std::string_view runAs) {
  if (!m.MountSupported()) {
    m.Lock();
    return FinalDirs{};
  }
  auto workspace = createWorkspace(f, appId, runAs);
  if (!workspace) return std::unexpected(workspace.error());
  auto home = homeOr(runAs, *workspace);
  if (!home) {
    ::rmdir(workspace->c_str());
    return std::unexpected(home.error());
  }
  m.Lock();
  return FinalDirs{*workspace, *workspace, *home};
}

}  // namespace halyard::job::mounts
