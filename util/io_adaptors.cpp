/*
 * Keeps one process-wide warning function behind a mutex and supplies small stream wrappers.
 * LoggedClose turns a failed close into one line and hands it to the caller's function or to Warn,
 * which falls back to standard error while no sink is set. The factories return shared pointers to
 * interfaces, so the concrete classes stay private here.
 */
#include "util/io_adaptors.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "util/fmt.h"

namespace halyard::util {

namespace {

std::mutex& sinkMutex() {
  // Allocated once and never deleted, so a warning raised while static objects are being destroyed
  // still finds its mutex.
  static auto* m = new std::mutex();
  return *m;
}

WarnFunc& sink() {
  static auto* f = new WarnFunc();
  return *f;
}

void writeStderr(const std::string& line) {
  std::string s = line + "\n";
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    // A write may take only part of the line or be interrupted by a signal, so the loop resumes
    // where it stopped; other failures drop the rest.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

class bufferSync final : public WriteStringer {
 public:
  io::IOResult Write(std::string_view p) override {
    std::lock_guard lock(m_);
    b_.append(p);
    return io::IOResult{p.size(), std::nullopt};
  }
  std::string String() const override {
    std::lock_guard lock(m_);
    return b_;
  }

 private:
  std::string b_;
  mutable std::mutex m_;
};

class nopSeekCloser final : public ReadSeekCloser {
 public:
  explicit nopSeekCloser(std::shared_ptr<io::Reader> r) : r_(std::move(r)) {}
  io::IOResult Read(std::span<char> buf) override { return r_->Read(buf); }
  Result<int64_t> Seek(int64_t, int) override { return 0; }
  Status Close() override { return Ok(); }

 private:
  std::shared_ptr<io::Reader> r_;
};

}  // namespace

void SetWarningSink(WarnFunc f) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(f);
}

void Warn(const std::string& line) {
  // The sink is copied under the lock and called after its release, so a sink that calls
  // SetWarningSink does not deadlock.
  WarnFunc f;
  {
    std::lock_guard lock(sinkMutex());
    f = sink();
  }
  if (f) {
    f(line);
  } else {
    writeStderr(line);
  }
}

std::shared_ptr<WriteStringer> NewBufferSync() { return std::make_shared<bufferSync>(); }

void LoggedClose(std::string_view description, io::Closer& closer, const WarnFunc& warn) {
  Status st = closer.Close();
  if (st) return;
  std::string line = Sprintf("Warning: Unable to close %s: %s", description, st.error());
  if (warn) {
    warn(line);
  } else {
    Warn(line);
  }
}

std::shared_ptr<ReadSeekCloser> NopSeekCloser(std::shared_ptr<io::Reader> r) {
  return std::make_shared<nopSeekCloser>(std::move(r));
}

}  // namespace halyard::util
