/*
 * Finds out which configured Scrivel programs work and which versions they have. Discover asks a
 * Prober about each path; the prober calls its version reader, logs the outcome and turns a
 * version into an installation. The default reader runs the program under the runner's account
 * with a throwaway home directory. Errors travel as results up to Probe, which logs them and
 * passes on only a null pointer.
 */
#include "scrivel/discovery.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "config/runas.h"
#include "util/close_scope.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/text_helpers.h"

namespace halyard::scrivel {

namespace {

class prober final : public Prober {
 public:
  // An empty reader falls back to running the program. Logger and runner are kept as references,
  // so both must outlive the prober.
  prober(zqlog::Logger& logger, commands::CommandRunner& runner, VersionReader reader)
      : lgr_(logger), runner_(runner), reader_(reader ? std::move(reader) : VersionReader(defaultVersionForScrivel)) {}

  versioning::InstallationPtr Probe(const std::string& path) override {
    auto v = reader_(lgr_, runner_, path);
    if (!v) {
      lgr_.Warnf("Warning: Could not detect Scrivel at %s: %s", path, v.error());
      return nullptr;
    }
    lgr_.Infof("Detected Scrivel version %s at %s", v->String(), path);
    return versioning::NewInstallation(path, *v);
  }

 private:
  zqlog::Logger& lgr_;
  commands::CommandRunner& runner_;
  VersionReader reader_;
};

Result<unsigned> parseId(const std::string& text) {
  unsigned id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The end check rejects text with a numeric start, such as "12x", where from_chars stops early
  // without an error. Signs and values too large for unsigned fail through ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Unexpected(errors::New(Sprintf("not a numeric id: %q", text)));
  }
  return id;
}

std::string trimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

}  // namespace

std::unique_ptr<Prober> NewProber(zqlog::Logger& logger, commands::CommandRunner& runner, VersionReader reader) {
  return std::make_unique<prober>(logger, runner, std::move(reader));
}

Result<versioning::Version> defaultVersionForScrivel(zqlog::Logger& logger, commands::CommandRunner& runner,
                                                      const std::string& path) {
  // The account is resolved before anything is created, so an unknown user leaves nothing to
  // remove.
  auto user = config::LookupUser(runner.RunAs());
  if (!user) return Unexpected(Errorf("Could not lookup user: %s", user.error()));
  auto uid = parseId(user->Uid);
  if (!uid) return Unexpected(Errorf("Could not parse uid: %s", uid.error()));
  auto gid = parseId(user->Gid);
  if (!gid) return Unexpected(Errorf("Could not parse gid: %s", gid.error()));

  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp needs the six X at the end and overwrites them in place, after which home holds the
  // real path.
  std::string home = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/-scrivelXXXXXX";
  if (::mkdtemp(home.data()) == nullptr) {
    return Unexpected(Errorf("Could not create a temporary directory for Scrivel: %s",
                             util::NewPathError("mkdtemp", home, errno)));
  }
  auto scope = util::NewCloseScope([&logger](std::string_view format, std::span<const Value> args) {
    logger.Logv(zqlog::Level::Error, format, args);
  });
  scope->AddDirectory(home);
  // Releases the scope on every return below, so the directory goes away on failure as well as on
  // success.
  struct releaser {
    std::shared_ptr<util::CloseScope> s;
    ~releaser() { s->Release(); }
  } release{scope};

  int rc = 0;
  do {
    // mkdtemp creates the directory for the calling account with mode 0700, so without the change
    // of owner the runner's account could not use its own HOME.
    rc = ::chown(home.c_str(), static_cast<uid_t>(*uid), static_cast<gid_t>(*gid));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Unexpected(Errorf("Could not alter temporary directory ownership for Scrivel: %s",
                             util::NewPathError("chown", home, errno)));
  }

  commands::RunResult res = runner.Run(
      commands::NewCommand(path).WithArgs({"-V"}).WithEnvVar("HOME", home).WithSharedPath(home).WithDescription(
          "Invoke Scrivel"));
  if (!res.err) {
    return Unexpected(Errorf("Could not run Scrivel as %s; %s; received output: '%s'", runner.RunAs(),
                             res.err.error().Message(), trimRight(res.combined)));
  }
  // Only standard output is parsed, so messages on standard error cannot spoil the version. The
  // failure text above shows both streams.
  return versioning::ParseVersion(util::TrimSpace(res.stdout_text));
}

Result<std::vector<versioning::InstallationPtr>> Discover(Prober& prober, const std::vector<std::string>& executables) {
  std::vector<versioning::InstallationPtr> found;
  // Probing goes on after a failure, so one start-up logs a warning for each bad program.
  bool failed = false;
  for (const std::string& path : executables) {
    if (versioning::InstallationPtr ins = prober.Probe(path)) {
      found.push_back(std::move(ins));
    } else {
      failed = true;
    }
  }
  if (failed) return Unexpected(errors::New("Update or remove the configured Scrivel installation(s)"));
  // The result follows this sort, not the configured order: 1.5.1 listed before 1.4.550 comes back
  // after it.
  versioning::InstallationSlice(found).Sort();
  return found;
}

}  // namespace halyard::scrivel
