#include "job/jobutil/jobutil.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/accessors.h"
#include "config/configuration.h"
#include "project/project.h"
#include "util/fd_closer.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/random.h"

namespace halyard::job::jobutil {

namespace {

constexpr std::string_view kAttachmentFile = "attachment";

template <class F>
auto RetryEintr(F&& call) {
  for (;;) {
    auto r = call();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

}  // namespace

std::string GetJobDir(std::string_view jobsDir, int64_t contentId, std::string_view key) {
  return util::JoinPath(util::JoinPath(jobsDir, std::to_string(contentId)), key);
}

std::string CreateJobKey() { return util::RandomString(16); }

Result<UserHome> GetUserHomeDir(std::string_view user) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  const std::string name(user);
  int rc = RetryEintr([&] { return ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found); });
  if (rc != 0) return std::unexpected(Errorf("user: lookup username %s: %s", name, util::ErrnoText(rc)));
  if (found == nullptr) return std::unexpected(Errorf("user: unknown user %s", name));
  UserHome home{found->pw_dir ? found->pw_dir : "", false};
  if (home.Dir.empty()) return home;
  auto st = util::Stat(home.Dir);
  if (st) {
    home.Exists = true;
    return home;
  }
  if (util::IsNotExist(st.error())) return home;
  return std::unexpected(st.error());
}

std::vector<std::string> FindConfigDirectories() {
  std::vector<std::string> out;
  for (std::string dir : {std::string("/etc/kelbrook-halyard"), project::Path("config")}) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) out.push_back(std::move(dir));
  }
  return out;
}

std::vector<launcher::Mount> GetHalyardMounts(const config::Configuration& c) {
  std::vector<std::string> protectedDirs = {c.SQLite.Dir, c.Server.DataDir, config::WorkspacesDir(c.Server)};
  for (auto& d : FindConfigDirectories()) protectedDirs.push_back(std::move(d));
  const std::string empty = util::JoinPath(c.Mount.BaseDir, "empty");
  std::vector<launcher::Mount> out;
  for (auto& d : protectedDirs) {
    out.emplace_back(launcher::NewMountSourceHost(empty), std::move(d), true, launcher::ManagerType::kApplication);
  }
  return out;
}

Result<int> OpenInJobDir(std::string_view dir, std::string_view name, int flags, unsigned mode) {
  const std::string dirPath(dir);
  const std::string path = util::JoinPath(dir, name);
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return std::unexpected(Errorf("refusing to open %s: not a plain file name", path));
  }
  int dfd = RetryEintr([&] { return ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (dfd < 0) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) return std::unexpected(Errorf("refusing to open %s: it is a symbolic link", dirPath));
    return std::unexpected(util::NewPathError("open", dirPath, err));
  }
  util::FdCloser dirCloser(dfd);
  const std::string file(name);
  int fd = RetryEintr([&] { return ::openat(dfd, file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode); });
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return std::unexpected(Errorf("refusing to open %s: it is a symbolic link", path));
    return std::unexpected(util::NewPathError("open", path, err));
  }
  return fd;
}

Status WriteAttachment(std::string_view jobDir, const std::optional<nlohmann::json>& attachment) {
  if (!attachment) return Ok();
  const std::string path = util::JoinPath(jobDir, kAttachmentFile);
  std::string data;
  try {
    data = util::MarshalJSON(*attachment);
  } catch (const std::exception& e) {
    return std::unexpected(Errorf("Unable to marshal job attachment JSON into %s: %s", path, std::string(e.what())));
  }
  auto fd = OpenInJobDir(jobDir, kAttachmentFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return std::unexpected(fd.error());
  util::FdCloser closer(*fd);
  // The mode of an existing file is set too, so an older wider one is narrowed.
  if (::fchmod(*fd, 0600) != 0) return std::unexpected(util::NewPathError("chmod", path, errno));
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = RetryEintr([&] { return ::write(*fd, rest.data(), rest.size()); });
    if (n < 0) return std::unexpected(util::NewPathError("write", path, errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (closer.Close() != 0) return std::unexpected(util::NewPathError("close", path, errno));
  return Ok();
}

Result<nlohmann::json> ReadAttachment(std::string_view jobDir) {
  const std::string path = util::JoinPath(jobDir, kAttachmentFile);
  auto fd = OpenInJobDir(jobDir, kAttachmentFile, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  util::FdCloser closer(*fd);
  auto data = util::ReadAll(*fd, path);
  if (!data) return std::unexpected(data.error());
  auto j = util::ParseJSON(*data);
  if (!j) return std::unexpected(Errorf("Unable to unmarshal attachment JSON from %s: %s", path, j.error().Message()));
  return *j;
}

}  // namespace halyard::job::jobutil
