/*
 * Turns a list of configured destinations into a single writer. A builder resolves the
 * destinations in order, each to a standard stream or an opened file obtained through a
 * FileSystem, then joins the results in a fan-out that passes a line to its members in turn.
 * Failures travel as Error values naming the operation and path; ENOENT also wraps ErrNotExist, by
 * which the builder tells a missing directory from other trouble. Opened descriptors close with
 * their writer, while the shared standard stream writers leave theirs open.
 */
#include "zqlog/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "zqlog/errors.h"
#include "zqlog/logger.h"

namespace halyard::zqlog {

namespace {

Error pathError(std::string_view op, const std::string& path, int err) {
  std::string msg = Sprintf("%s %s: %s", op, path, util::ErrnoText(err));
  if (err == ENOENT) return errors::Wrap(std::move(msg), ErrNotExist);
  return errors::New(std::move(msg));
}

// One write(2) per line so that appending writers of several streams never
// interleave inside a line; interrupted and short writes continue.
class fdWriter final : public io::Writer {
 public:
  fdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~fdWriter() override {
    if (owned_) ::close(fd_);
  }
  fdWriter(const fdWriter&) = delete;
  fdWriter& operator=(const fdWriter&) = delete;

  io::IOResult Write(std::string_view p) override {
    size_t done = 0;
    // A write may take only part of the buffer: if 3 of 10 bytes go out, the next call starts at
    // offset 3 with 7 left. Empty input skips the loop and succeeds with 0.
    while (done < p.size()) {
      ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return io::IOResult{done, pathError("write", name(), errno)};
      }
      // The request is never empty here, so zero means no progress; without this exit the loop
      // could spin forever.
      if (n == 0) return io::IOResult{done, io::ErrShortWrite};
      done += static_cast<size_t>(n);
    }
    return io::IOResult{done, std::nullopt};
  }

 private:
  // Derives a path for error messages from the descriptor. readlink adds no terminating zero, so
  // the string is built from the returned length; if it fails, the /proc link itself is named.
  std::string name() const {
    if (fd_ == 1) return "/dev/stdout";
    if (fd_ == 2) return "/dev/stderr";
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_);
    char target[4096];
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string(link);
  }

  int fd_;
  bool owned_;
};

class osFileSystem final : public FileSystem {
 public:
  Status MkdirAll(const std::string& path, uint32_t perm) override {
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
      size_t slash = path.find('/', i);
      if (slash == std::string::npos) slash = path.size();
      cur = path.substr(0, slash);
      i = slash + 1;
      if (cur.empty()) continue;
      // Accepting EEXIST lets existing parents and repeated slashes pass: "/a//b" tries "/a",
      // "/a/" and "/a//b" in turn.
      if (::mkdir(cur.c_str(), perm) != 0 && errno != EEXIST) return Unexpected(pathError("mkdir", cur, errno));
    }
    struct stat st {};
    // EEXIST is also returned for a plain file, so the final path must still prove to be a
    // directory. An empty path has made no mkdir call and fails here with ENOENT.
    if (::stat(path.c_str(), &st) != 0) return Unexpected(pathError("mkdir", path, errno));
    if (!S_ISDIR(st.st_mode)) return Unexpected(pathError("mkdir", path, ENOTDIR));
    return Ok();
  }

  Result<std::shared_ptr<io::Writer>> OpenFile(const std::string& name, int flags, uint32_t perm) override {
    int fd;
    do {
      // O_CLOEXEC keeps the descriptor from passing into programs the process executes. perm
      // counts only when this call creates the file.
      fd = ::open(name.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(perm));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Unexpected(pathError("open", name, errno));
    return std::make_shared<fdWriter>(fd, true);
  }

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Unexpected(pathError("stat", path, errno));
    size_t slash = path.find_last_of('/');
    return FileInfo{slash == std::string::npos ? path : path.substr(slash + 1), S_ISDIR(st.st_mode),
                    static_cast<uint32_t>(st.st_mode & 07777)};
  }

  std::shared_ptr<io::Writer> Stderr() override { return StderrWriter(); }
  std::shared_ptr<io::Writer> Stdout() override { return StdoutWriter(); }
};

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// O_APPEND makes the kernel place every write at the current end of the file, so earlier content
// is kept across restarts.
constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_APPEND;

class outputBuilder final : public OutputBuilder {
 public:
  outputBuilder(LogCategory category, std::string defaultFile, std::shared_ptr<FileSystem> fs)
      : logCategory_(std::move(category)), fileSystem_(std::move(fs)), defaultFile_(std::move(defaultFile)) {}

  Result<std::shared_ptr<io::Writer>> Build(const std::vector<OutputDest>& dests) const override {
    std::vector<std::shared_ptr<io::Writer>> writers;
    writers.reserve(dests.size());
    for (const OutputDest& d : dests) {
      // The first failing destination ends the build and the writers collected so far are
      // released; files already created on disk remain.
      HY_TRY_ASSIGN(auto w, writerFor(d.Output, d.Filepath));
      writers.push_back(std::move(w));
    }
    return NewFanOutWriter(std::move(writers));
  }

 private:
  // Kinds are compared exactly, so lower-case text must go through UnmarshalText first. "DEFAULT"
  // is accepted here although UnmarshalText rejects it.
  Result<std::shared_ptr<io::Writer>> writerFor(const LogOutputType& kind, const std::string& path) const {
    const std::string& k = kind.String();
    if (k == LogOutputStderr || k == LogOutputDefault) return fileSystem_->Stderr();
    if (k == LogOutputStdout) return fileSystem_->Stdout();
    if (k == LogOutputFile) return fileWriter(path);
    return Unexpected(
        halyard::Errorf("The output %q provided for the logging output configuration field isn't supported.", k));
  }

  Result<std::shared_ptr<io::Writer>> fileWriter(const std::string& path) const {
    if (trimSpace(path).empty()) {
      DefaultLogger()->Warnf("Logging output is set to FILE, but no path was provided.");
      return fallback();
    }
    std::string dir = util::DirPath(path);
    // Only a missing directory stops the build. Any other Stat error falls through to OpenFile,
    // whose failure is logged and leads to the default file.
    if (auto st = fileSystem_->Stat(dir); !st && errors::Is(st.error(), ErrNotExist)) {
      return Unexpected(halyard::Errorf("The specified logs destination directory %q does not exist.", dir));
    }
    auto file = fileSystem_->OpenFile(path, kOpenFlags, 0600);
    if (file) {
      DefaultLogger()->Infof("Using file %s to store %s.", path, logCategory_.Text());
      return file;
    }
    DefaultLogger()->Errorf("Not possible to open the logging file %q. Error: %v.", path, file.error());
    return fallback();
  }

  // Last resort: a failure here is returned to the caller and not logged. With an empty
  // defaultFile_ the operating system's open reports ENOENT, so the build fails.
  Result<std::shared_ptr<io::Writer>> fallback() const {
    DefaultLogger()->Infof("Attempting to use default logging file %q", defaultFile_);
    auto file = fileSystem_->OpenFile(defaultFile_, kOpenFlags, 0600);
    if (!file) {
      return Unexpected(
          halyard::Errorf("Not possible to open the default logging file %s. Error: %v.", defaultFile_, file.error()));
    }
    return file;
  }

  LogCategory logCategory_;
  std::shared_ptr<FileSystem> fileSystem_;
  std::string defaultFile_;
};

class discardOutputBuilder final : public OutputBuilder {
 public:
  Result<std::shared_ptr<io::Writer>> Build(const std::vector<OutputDest>&) const override { return io::Discard(); }
};

}  // namespace

// Works on a copy and assigns it last, so a rejected text leaves the previous value in place. The
// error quotes the text as given, not its upper-case form.
Status LogOutputType::UnmarshalText(std::string_view text) {
  std::string up(text);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up != LogOutputStdout && up != LogOutputFile && up != LogOutputStderr) {
    std::vector<std::string> allowed = {std::string(LogOutputStdout), std::string(LogOutputFile),
                                        std::string(LogOutputStderr)};
    return Unexpected(halyard::Errorf("invalid LogOutputType value '%s'. Allowed values are %v", text, allowed));
  }
  text_ = std::move(up);
  return Ok();
}

// "SERVER" first becomes "SERVER logs"; then the first letter and each one after a space are
// raised and the rest lowered, giving "Server Logs".
std::string LogCategory::Text() const {
  std::string phrase = text_ + " logs";
  bool start = true;
  for (char& c : phrase) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
    start = c == ' ';
  }
  return phrase;
}

std::shared_ptr<FileSystem> OSFileSystem() {
  static const std::shared_ptr<FileSystem> fs = std::make_shared<osFileSystem>();
  return fs;
}

std::shared_ptr<io::Writer> StdoutWriter() {
  static const std::shared_ptr<io::Writer> w = std::make_shared<fdWriter>(1, false);
  return w;
}

std::shared_ptr<io::Writer> StderrWriter() {
  static const std::shared_ptr<io::Writer> w = std::make_shared<fdWriter>(2, false);
  return w;
}

FanOutWriter::FanOutWriter(std::vector<std::shared_ptr<io::Writer>> members) : members_(std::move(members)) {}

// On failure the count is that of the failing member. Members before it have already taken the
// whole line, so repeating the call would duplicate it there. Without members the full size is
// reported as written.
io::IOResult FanOutWriter::Write(std::string_view p) {
  for (const auto& w : members_) {
    io::IOResult r = w->Write(p);
    if (r.err) return r;
    if (r.n != p.size()) return io::IOResult{r.n, io::ErrShortWrite};
  }
  return io::IOResult{p.size(), std::nullopt};
}

std::shared_ptr<FanOutWriter> NewFanOutWriter(std::vector<std::shared_ptr<io::Writer>> writers) {
  std::vector<std::shared_ptr<io::Writer>> flat;
  flat.reserve(writers.size());
  for (auto& w : writers) {
    // Inner members are copied, not moved, because the inner fan-out may still be in use
    // elsewhere. A null writer fails both this cast and the next test, so it is dropped.
    if (auto* fan = dynamic_cast<FanOutWriter*>(w.get())) {
      flat.insert(flat.end(), fan->Members().begin(), fan->Members().end());
    } else if (w) {
      flat.push_back(std::move(w));
    }
  }
  return std::make_shared<FanOutWriter>(std::move(flat));
}

std::shared_ptr<OutputBuilder> NewOutputLogBuilder(LogCategory category, std::string defaultFile) {
  return NewOutputLogBuilderFS(std::move(category), std::move(defaultFile), OSFileSystem());
}

std::shared_ptr<OutputBuilder> NewOutputLogBuilderFS(LogCategory category, std::string defaultFile,
                                                     std::shared_ptr<FileSystem> fs) {
  return std::make_shared<outputBuilder>(std::move(category), std::move(defaultFile), std::move(fs));
}

std::shared_ptr<OutputBuilder> NewDiscardOutputBuilder() {
  static const std::shared_ptr<OutputBuilder> b = std::make_shared<discardOutputBuilder>();
  return b;
}

}  // namespace halyard::zqlog
