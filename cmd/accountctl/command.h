// The frame of every accountctl command: the shared part (configuration
// path, output, store, arguments, logger), the four steps the entry point
// runs in the order ParseFlags, Authorize, InitStore, Run, and the helpers
// the commands share (server-down check, confirmation prompt, private
// output files, the help text).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/accountctl/errors.h"
#include "flag/flag.h"
#include "store/store.h"
#include "util/errors.h"
#include "util/fd_closer.h"
#include "util/io.h"
#include "zqlog/logger.h"

namespace halyard::accountctl {

// What the entry point hands every command.
struct GenericCmd {
  std::string configFile;  // -config, maybe empty
  std::shared_ptr<io::Writer> out;
  std::shared_ptr<store::Store> cstore;  // set by InitStore
  std::vector<std::string> args;         // the words behind the command name
  std::shared_ptr<zqlog::Logger> lgr;
};

class Command {
 public:
  explicit Command(GenericCmd shared) : cmd_(std::move(shared)) {}
  virtual ~Command() = default;

  // Parses the command's own options from args; a refused option ends the
  // process with status 2, -h with 0.
  [[nodiscard]] virtual Status ParseFlags() = 0;
  // Logs the process user, loads and resolves the configuration (the
  // default file when neither -config nor KELBROOK_HALYARD_CONFIG names
  // one) and, with SQLite, proves that the server is stopped. The user
  // lookup, a missing default file and a busy listen address end the
  // process with status 1.
  [[nodiscard]] virtual Status Authorize(const std::string& configFile);
  // Opens and verifies the database; failures end the process (status 1).
  [[nodiscard]] virtual Status InitStore();
  [[nodiscard]] virtual Status Run() = 0;

 protected:
  GenericCmd cmd_;
};

// A command's option set: named "<name> command flags", ending the process
// on a refused option.
std::unique_ptr<flag::FlagSet> NewCommandFlags(std::string_view name);

inline constexpr std::string_view kDefaultConfigFile = "/etc/kelbrook-halyard/kelbrook-halyard.gcfg";

// The default configuration file; ends the process when it does not exist.
std::string getDefaultConfig(zqlog::Logger& logger);

// The help text, nineteen lines through the standard line logger.
void help();

// The listeners that hold the server's addresses during the check.
struct Blocker {
  std::unique_ptr<util::FdCloser> http;
  std::unique_ptr<util::FdCloser> https;
};

// Binds HTTP.Listen and HTTPS.Listen of the current configuration; a busy
// address ends the process with "Error: Failed to listen on %s. Please
// stop Halyard if it is running: %s".
Blocker halyardRunningCheck(zqlog::Logger& logger);
std::unique_ptr<util::FdCloser> startHTTP(std::string_view address, zqlog::Logger& logger);

// One line from in without its line feed; the end of input before a line
// feed is the error "Error: <read error>".
[[nodiscard]] Result<std::string> readAnswerLine(io::Reader& in);

// Logs prompt as a question and reads one line from in: confirmed when its
// first character is y or Y. The end of input before a line feed is the
// error "Error: <read error>".
[[nodiscard]] Result<bool> waitForConfirmation(io::Reader& in, zqlog::Logger& logger, std::string_view prompt);

// Creates or empties name for writing with mode 0600, never through a
// symbolic link: a link, a non-regular file or a file with more than one
// name is refused with "refusing to write %s: not a regular file"
// (ErrNotRegularFile); other failures carry errno's text.
[[nodiscard]] Result<std::shared_ptr<io::WriteCloser>> CreatePrivateFile(const std::string& name);

// The log of the LDAP group alignment, align-ldap-groups.<yyyymmddhhmmss>.log
// in the working directory at the local time now, made by
// CreatePrivateFile before the command's options are read (a refused link
// ends the process there). Sets *name to the file's name.
[[nodiscard]] Result<std::shared_ptr<io::WriteCloser>> openAlignLog(std::string* name);

// Writes to fd, all of every piece.
std::shared_ptr<io::Writer> NewFdWriter(int fd);

// Writes every piece to each writer in order; the first failure is
// returned once all were tried.
std::shared_ptr<io::Writer> NewTeeWriter(std::vector<std::shared_ptr<io::Writer>> writers);

// Holds up to size bytes before writing them on; Flush writes the rest.
class BufferedWriter final : public io::Writer {
 public:
  BufferedWriter(std::shared_ptr<io::Writer> out, size_t size) : out_(std::move(out)), size_(size) {}
  io::IOResult Write(std::string_view p) override;
  [[nodiscard]] Status Flush();

 private:
  std::shared_ptr<io::Writer> out_;
  size_t size_;
  std::string buf_;
};

}  // namespace halyard::accountctl
