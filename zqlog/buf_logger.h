// The writer a LoggerImpl family uses while it buffers: entries are stored
// unformatted and replayed by Flush through the settings in force then.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zqlog/base_logger.h"

namespace halyard::zqlog {

// One held-back entry: level text ("TRACE" ... "ERROR"), format, arguments
// and the writer that will write it (so it keeps its fields).
struct BufLogEntry {
  std::string Level;
  std::string Message;
  std::vector<Value> Args;
  std::shared_ptr<CoreLoggerImpl> Logger;
};

struct BufStorage {
  std::mutex mu;
  std::vector<BufLogEntry> entries;
};

class BufLogger final : public CoreLoggerImpl {
 public:
  BufLogger(std::shared_ptr<CoreLoggerImpl> core, std::shared_ptr<BufStorage> storage, std::function<void()> flush)
      : coreLogger_(std::move(core)), storage_(std::move(storage)), flush_(std::move(flush)) {}

  // A writer for another logger of the family, sharing storage and flush.
  std::shared_ptr<BufLogger> child(std::shared_ptr<CoreLoggerImpl> core) const;
  // Hands every stored entry to f in order of arrival, then drops them.
  void Read(const std::function<void(const BufLogEntry&)>& f);
  const std::shared_ptr<CoreLoggerImpl>& CoreLogger() const { return coreLogger_; }

  // Stores the entry; no level test here, the level at flush time decides.
  void Logv(Level level, std::string_view format, std::span<const Value> args) override;
  // Fatal and panic flush what is held first, so nothing is lost.
  [[noreturn]] void Fatalv(std::string_view format, std::span<const Value> args) override;
  [[noreturn]] void FatalValues(std::span<const Value> values) override;
  [[noreturn]] void Panicv(std::string_view format, std::span<const Value> args) override;

 private:
  std::shared_ptr<CoreLoggerImpl> coreLogger_;
  std::shared_ptr<BufStorage> storage_;
  std::function<void()> flush_;
};

// A buffering writer with a new, empty storage.
std::shared_ptr<BufLogger> NewBufLogger(std::shared_ptr<CoreLoggerImpl> core, std::function<void()> flush);

}  // namespace halyard::zqlog
