// Destinations of log streams: standard output, standard error or an
// append-only file, turned into one writer per logger by an OutputBuilder.
// Builders log their notices through the default logger.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/io.h"

namespace halyard::zqlog {

// "STDOUT", "FILE" or "STDERR"; builders also take "DEFAULT" (standard error).
class LogOutputType {
 public:
  LogOutputType() = default;
  LogOutputType(std::string text) : text_(std::move(text)) {}  // NOLINT
  LogOutputType(std::string_view text) : text_(text) {}        // NOLINT
  LogOutputType(const char* text) : text_(text) {}             // NOLINT

  const std::string& String() const { return text_; }
  // Accepts the three kinds in any case and stores the upper-case form. A
  // setting that may hold a path treats a failure as FILE with that path.
  [[nodiscard]] Status UnmarshalText(std::string_view text);

  friend bool operator==(const LogOutputType&, const LogOutputType&) = default;

 private:
  std::string text_;
};

inline constexpr std::string_view LogOutputStdout = "STDOUT";
inline constexpr std::string_view LogOutputFile = "FILE";
inline constexpr std::string_view LogOutputStderr = "STDERR";
inline constexpr std::string_view LogOutputDefault = "DEFAULT";

// The stream a builder serves: "SERVER", "ACCESS", "AUDIT" or "CONTENT".
class LogCategory {
 public:
  LogCategory() = default;
  LogCategory(std::string text) : text_(std::move(text)) {}  // NOLINT
  LogCategory(std::string_view text) : text_(text) {}        // NOLINT
  LogCategory(const char* text) : text_(text) {}             // NOLINT

  const std::string& String() const { return text_; }
  // "Server Logs", "Access Logs", ...: the phrase used in notices.
  std::string Text() const;

  friend bool operator==(const LogCategory&, const LogCategory&) = default;

 private:
  std::string text_;
};

inline constexpr std::string_view CategoryServer = "SERVER";
inline constexpr std::string_view CategoryAccess = "ACCESS";
inline constexpr std::string_view CategoryAudit = "AUDIT";
inline constexpr std::string_view CategoryContent = "CONTENT";

inline constexpr std::string_view DefaultServerLogFile = "/var/log/kelbrook/kelbrook-halyard/kelbrook-halyard.log";
inline constexpr std::string_view DefaultAccessLogFile =
    "/var/log/kelbrook/kelbrook-halyard/kelbrook-halyard.access.log";
inline constexpr std::string_view DefaultAuditLogFile = "/var/log/kelbrook/kelbrook-halyard/kelbrook-halyard.audit.log";

// One destination. DefaultFile records the settings' view of the stream's
// default; builders fall back to their own default file instead.
struct OutputDest {
  LogOutputType Output;
  std::string Filepath;
  std::string DefaultFile;
};

class OutputBuilder {
 public:
  virtual ~OutputBuilder() = default;
  // One writer over all destinations, in order. Fails on an unsupported
  // kind, a missing log directory or an unopenable default file.
  [[nodiscard]] virtual Result<std::shared_ptr<io::Writer>> Build(const std::vector<OutputDest>& dests) const = 0;
};

struct FileInfo {
  std::string name;
  bool is_dir = false;
  uint32_t mode = 0;
};

// The operating-system calls a builder makes; errors name the operation and
// the path ("open /x: permission denied") and wrap ErrNotExist for ENOENT.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  [[nodiscard]] virtual Status MkdirAll(const std::string& path, uint32_t perm) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<io::Writer>> OpenFile(const std::string& name, int flags,
                                                                     uint32_t perm) = 0;
  [[nodiscard]] virtual Result<FileInfo> Stat(const std::string& path) = 0;
  virtual std::shared_ptr<io::Writer> Stderr() = 0;
  virtual std::shared_ptr<io::Writer> Stdout() = 0;
};

// The process's own file system and standard streams.
std::shared_ptr<FileSystem> OSFileSystem();

// Writers on the process's standard streams (one write(2) per Write).
std::shared_ptr<io::Writer> StdoutWriter();
std::shared_ptr<io::Writer> StderrWriter();

// Writes to every member in order and stops at the first failure. Fan-outs
// among the members are replaced by their own members; none drops all.
class FanOutWriter final : public io::Writer {
 public:
  explicit FanOutWriter(std::vector<std::shared_ptr<io::Writer>> members);
  io::IOResult Write(std::string_view p) override;
  const std::vector<std::shared_ptr<io::Writer>>& Members() const { return members_; }

 private:
  std::vector<std::shared_ptr<io::Writer>> members_;
};

std::shared_ptr<FanOutWriter> NewFanOutWriter(std::vector<std::shared_ptr<io::Writer>> writers);

// The standard builder; defaultFile may be empty (then a failed file is an
// error). NewOutputLogBuilderFS takes another file system, for tests.
std::shared_ptr<OutputBuilder> NewOutputLogBuilder(LogCategory category, std::string defaultFile);
std::shared_ptr<OutputBuilder> NewOutputLogBuilderFS(LogCategory category, std::string defaultFile,
                                                     std::shared_ptr<FileSystem> fs);

// A builder whose writer drops everything (capturing loggers).
std::shared_ptr<OutputBuilder> NewDiscardOutputBuilder();

}  // namespace halyard::zqlog
