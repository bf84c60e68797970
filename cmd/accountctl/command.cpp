/*
 * Carries out the start-up steps that commands share and supplies their prompt, file and writer
 * helpers. Authorize publishes the loaded configuration through config::SetConfig, and both
 * halyardRunningCheck and InitStore read it back with config::Config, so Authorize has to run
 * first. InitStore then leaves the opened store in cmd_ for Run. Ordinary failures travel back as
 * a Status or Result, while those reported through Fatalf end the process, and the code after such
 * a call relies on it not returning. Output files pass through CreatePrivateFile, which checks the
 * opened descriptor before it empties anything.
 */
#include "cmd/accountctl/command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cmd/halyard/database.h"
#include "config/configuration.h"
#include "config/git_settings.h"
#include "config/resolve.h"
#include "util/fmt.h"
#include "util/listen_probe.h"
#include "util/stdlog.h"

namespace halyard::accountctl {

std::unique_ptr<flag::FlagSet> NewCommandFlags(std::string_view name) {
  return std::make_unique<flag::FlagSet>(std::string(name) + " command flags", flag::ErrorHandling::kExitOnError);
}

Status Command::Authorize(const std::string& configFile) {
  zqlog::Logger& lgr = *cmd_.lgr;
  if (Status st = config::LogCurrentUser(lgr); !st) {
    lgr.Fatalf("Error: Cannot determine the current user: %s", st.error());
  }
  const char* env = std::getenv("KELBROOK_HALYARD_CONFIG");
  // A -config path wins over the variable, and a variable that is set but empty counts as unset.
  // That is why setenv is told to overwrite: without the final 1 an empty value would stay in
  // place.
  if (configFile.empty() && (env == nullptr || *env == '\0')) {
    ::setenv("KELBROOK_HALYARD_CONFIG", getDefaultConfig(lgr).c_str(), 1);
  }
  auto defaults = config::NewDefaultConfiguration();
  if (!defaults) return Unexpected(Errorf("Unable to initialize default configuration: %w", defaults.error()));
  std::shared_ptr<config::Configuration> cfg = *defaults;
  // An execer that the configuration already has is kept.
  if (!cfg->Execer()) cfg->SetExecer(config::NewSysExecer());
  // Must precede halyardRunningCheck below, which takes its listen addresses from this shared
  // configuration and not from cfg.
  config::SetConfig(cfg);
  cfg->SetLogger(cmd_.lgr);
  // The files come from the -config words of the process's arguments.
  if (Status st = cfg->Load(true, {}); !st) return Unexpected(Errorf("Unable to load configuration: %w", st.error()));
  if (auto resolved = cfg->Resolve(); !resolved) {
    return Unexpected(Errorf("Unable to apply the configuration: %w", resolved.error()));
  }
  // With any other provider the listen addresses are not probed, so the command can work while the
  // server is up.
  if (cfg->Database.Provider.String() == "SQLite") {
    // Released before the database opens: the check proves the server was
    // stopped, nothing keeps it from starting afterwards.
    Blocker blocker = halyardRunningCheck(lgr);
    blocker.https.reset();
    blocker.http.reset();
  }
  return Ok();
}

Status Command::InitStore() {
  zqlog::Logger& lgr = *cmd_.lgr;
  auto cfg = config::Config();
  // Reads the configuration that Authorize resolved.
  store::StoreOptions options = cmd::StoreOptionsFrom(*cfg);
  cmd::UseConfigurationForIdentity();
  // Only the exact spelling "SQLite" selects sqlite3; every other value is opened as postgres.
  const std::string provider = cfg->Database.Provider.String() == "SQLite" ? "sqlite3" : "postgres";
  auto opened = store::HalyardStore(provider, options);
  if (!opened) lgr.Fatalf("Error: Unable to initialize a connection to the database: %s", opened.error());
  cmd_.cstore = *opened;
  if (Status st = cmd_.cstore->VerifyKeySourceSignature(false); !st) {
    lgr.Fatalf("Error: Unable to initialize the database: %s", st.error());
  }
  return Ok();
}

std::string getDefaultConfig(zqlog::Logger& logger) {
  const std::string path(kDefaultConfigFile);
  struct stat st{};
  // Only a file that is known to be missing stops here; a permission
  // failure leaves the answer to the loader.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    logger.Fatalf(
        "Error: The %s configuration file does not exist. Please specify a valid configuration file with the -config "
        "parameter.",
        path);
  }
  return path;
}

void help() {
  util::stdlog::Println(
      "Lists or alters Halyard users\n"
      "\n"
      "Usage: accountctl [OPTION] [COMMAND] [COMMAND_FLAGS]\n"
      "\n"
      "Options\n"
      " -config           Optional, the location of a Halyard configuration file, if not the default.\n"
      " -migration-config Optional, the location of a Halyard migration file, if not the default.\n"
      "\n"
      "Commands\n"
      " list              List users or groups.\n"
      " alter             Alter a user or group.\n"
      " transfer          Transfer entities owned by a user to another user or those related to a group to another "
      "group.\n"
      " delete            Deletes non-owning users or groups and all their references.\n"
      " tokens            List tokens.\n"
      " deactivate        Deactivate tokens.\n"
      " audit             List audit log items.\n"
      " align-ldap-groups Align LDAP groups to match the Remote or Local configuration specified in the config file.\n"
      " \n"
      "For command specific flags, use the command with \"-h\" (example: accountctl list -h)");
}

Blocker halyardRunningCheck(zqlog::Logger& logger) {
  logger.Infof("Checking to make sure Halyard isn't running...");
  auto cfg = config::Config();
  Blocker b;
  // Both listeners stay open in b until the caller lets them go, so the two addresses are held at
  // the same time and not merely tried one after the other.
  b.http = startHTTP(cfg->HTTP.Listen, logger);
  b.https = startHTTP(cfg->HTTPS.Listen, logger);
  logger.Infof("Success. Halyard does not appear to be running.");
  return b;
}

std::unique_ptr<util::FdCloser> startHTTP(std::string_view address, zqlog::Logger& logger) {
  // An empty address means there is nothing to probe. The caller gets a null pointer, on which the
  // reset in Authorize does nothing.
  if (address.empty()) return nullptr;
  auto listener = util::ProbeListen(address);
  if (!listener) {
    logger.Fatalf("Error: Failed to listen on %s. Please stop Halyard if it is running: %s", address,
                  listener.error());
  }
  return std::move(*listener);
}

Result<std::string> readAnswerLine(io::Reader& in) {
  std::string line;
  // Byte by byte: nothing past the answer's line is taken from the input.
  std::array<char, 1> c{};
  // From "yes\nno\n" this takes "yes" and its line feed and leaves "no\n" for the next reader. A
  // read of zero bytes without an error is simply repeated, and text gathered before an error is
  // dropped.
  while (true) {
    io::IOResult r = in.Read(c);
    if (r.n == 1) {
      if (c[0] == '\n') break;
      line.push_back(c[0]);
      continue;
    }
    if (r.err) return Unexpected(Errorf("Error: %w", *r.err));
  }
  return line;
}

Result<bool> waitForConfirmation(io::Reader& in, zqlog::Logger& logger, std::string_view prompt) {
  logger.Infof(prompt);
  HY_TRY_ASSIGN(std::string line, readAnswerLine(in));
  // The first character decides alone: "Yes please" confirms, while " y" and an empty line do not.
  // The cast is needed because tolower is undefined for negative char values.
  return !line.empty() && std::tolower(static_cast<unsigned char>(line[0])) == 'y';
}

namespace {

// Writer over a descriptor. With owned set the destructor closes it; otherwise it stays open for
// whoever else uses it, such as a standard stream.
class fdWriter final : public io::WriteCloser {
 public:
  fdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~fdWriter() override {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  io::IOResult Write(std::string_view p) override {
    size_t done = 0;
    // write may take only part of the data. If 4 of 10 bytes go out, done becomes 4 and the next
    // call offers the remaining 6. An interrupted call is retried, and any other failure reports
    // how many bytes were already written.
    while (done < p.size()) {
      ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, errors::New(std::strerror(errno))};
      done += static_cast<size_t>(n);
    }
    return {done, std::nullopt};
  }
  Status Close() override {
    if (fd_ < 0) return Ok();
    int rc = ::close(fd_);
    // Cleared before the result is looked at, so neither a second Close nor the destructor closes
    // a number the system may have given to another file by then. A repeated Close returns Ok.
    fd_ = -1;
    if (rc != 0) return Unexpected(errors::New(std::strerror(errno)));
    return Ok();
  }

 private:
  int fd_;
  bool owned_;
};

}  // namespace

std::shared_ptr<io::Writer> NewFdWriter(int fd) { return std::make_shared<fdWriter>(fd, false); }

namespace {

class teeWriter final : public io::Writer {
 public:
  explicit teeWriter(std::vector<std::shared_ptr<io::Writer>> writers) : writers_(std::move(writers)) {}
  io::IOResult Write(std::string_view p) override {
    io::IOResult first{p.size(), std::nullopt};
    for (const auto& w : writers_) {
      io::IOResult r = w->Write(p);
      // first counts as true until a writer has failed, so a later failure cannot replace it. If
      // the second and third of three writers fail, the second one's result is returned.
      if (!r && first) first = r;
    }
    return first;
  }

 private:
  std::vector<std::shared_ptr<io::Writer>> writers_;
};

}  // namespace

std::shared_ptr<io::Writer> NewTeeWriter(std::vector<std::shared_ptr<io::Writer>> writers) {
  return std::make_shared<teeWriter>(std::move(writers));
}

Result<std::shared_ptr<io::WriteCloser>> CreatePrivateFile(const std::string& name) {
  auto refuse = [&] { return Unexpected(Errorf("refusing to write %s: %w", name, ErrNotRegularFile)); };
  // No O_TRUNC: an existing file is emptied only once it is known to be a
  // plain file of one name, never what a planted link points at.
  util::FdCloser fd(::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    // O_NOFOLLOW turns a symbolic link into ELOOP, and a directory opened for writing gives
    // EISDIR. O_NONBLOCK keeps the open from waiting on a special file.
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) return refuse();
    return Unexpected(Errorf("open %s: %s", name, std::strerror(errno)));
  }
  struct stat st{};
  // Asks about the open descriptor and not the name, so the file checked here is the same one that
  // is changed below even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Unexpected(Errorf("stat %s: %s", name, std::strerror(errno)));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return refuse();
  // The mode given to open applies only to a file it creates, so an existing 0644 file needs the
  // fchmod. It comes first so that a file whose mode cannot be changed keeps its content.
  if (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), 0) != 0) {
    return Unexpected(Errorf("open %s: %s", name, std::strerror(errno)));
  }
  // Release hands the descriptor to the writer, which closes it from here on; on the earlier
  // returns fd still owns it.
  return std::shared_ptr<io::WriteCloser>(std::make_shared<fdWriter>(fd.Release(), true));
}

Result<std::shared_ptr<io::WriteCloser>> openAlignLog(std::string* name) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // The format yields 14 digits, which with the terminating NUL take 15 of the 16 bytes.
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  *name = Sprintf("align-ldap-groups.%s.log", stamp);
  return CreatePrivateFile(*name);
}

io::IOResult BufferedWriter::Write(std::string_view p) {
  buf_.append(p);
  // The limit is tested after appending, so a piece is never split. With size 8, pieces of 5 and 4
  // bytes go out as one write of 9. No destructor flushes, so the user of this class must call
  // Flush at the end.
  if (buf_.size() >= size_) {
    if (Status st = Flush(); !st) return {0, st.error()};
  }
  return {p.size(), std::nullopt};
}

Status BufferedWriter::Flush() {
  if (buf_.empty()) return Ok();
  io::IOResult r = out_->Write(buf_);
  // Emptied whether or not the write succeeded, so a later Flush never sends the same bytes twice.
  buf_.clear();
  if (!r) return Unexpected(*r.err);
  return Ok();
}

}  // namespace halyard::accountctl
