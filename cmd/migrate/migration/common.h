// What the copy and the checks of a database migration share: the view of
// an open database they need, the option checks, the confirmation
// question, the GUID rule and the progress display.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/store.h"
#include "util/errors.h"
#include "util/io.h"

namespace halyard::migration {

// An open database as the copy and the checks use it: the core store or
// the instrumentation store.
class MigrationStore {
 public:
  virtual ~MigrationStore() = default;
  virtual std::string DriverName() const = 0;
  virtual store::StatementRunner& Runner() = 0;
  virtual Result<std::vector<store::ForeignKey>> ListForeignKeys() = 0;
  virtual Status UpdateSequences() = 0;
  // A transaction of its own; CompleteTransaction commits or rolls back.
  virtual Result<std::shared_ptr<store::StatementRunner>> Begin() = 0;
  virtual Status Close() = 0;
};

std::shared_ptr<MigrationStore> Adapt(std::shared_ptr<store::Store> s);
std::shared_ptr<MigrationStore> Adapt(std::shared_ptr<store::InstrumentationStore> s);

// The tables whose rows a new schema writes itself: the copy replaces
// them, inside the transaction that fills them, so a target never lacks
// its metadata, even when the copy is killed.
const std::vector<std::string>& CoreReferenceTables();
const std::vector<std::string>& InstrumentationReferenceTables();
const std::vector<std::string>& ReferenceTables(bool core);
bool IsReferenceTable(std::string_view table);

// Exactly "core", "instrumentation" or "all".
[[nodiscard]] Status ValidateDataType(std::string_view data);
// "sqlite" and "sqlite3" become "sqlite3", "postgres" stays; blanks around
// and case do not count.
[[nodiscard]] Result<std::string> normalizeDatabaseTarget(std::string_view target);
// Both names normalised; they must differ.
[[nodiscard]] Result<std::pair<std::string, std::string>> ValidateDatabaseTargets(std::string_view from,
                                                                                   std::string_view to);

// Writes "<question> [y/N]: " to out and reads one line from in: "y" or
// "yes" (any case, blanks around) accepts. Anything else, and the end of
// input, declines.
[[nodiscard]] Result<bool> AskForConfirmation(std::string_view question, io::Reader& in, io::Writer& out);

// "guid" or a name ending in "_guid", case as written.
bool isGUIDColumn(std::string_view name);
// A stored GUID (16 bytes, or its text) in the form of the database opened
// last. convertFailed tells a value that is no GUID from one the store
// cannot write.
[[nodiscard]] Result<store::SqlValue> GUIDDatabaseValue(const store::SqlValue& v, bool& convertFailed);

// "SELECT COUNT(*) FROM <table>" on db.
[[nodiscard]] Result<int64_t> CountRows(store::StatementRunner& db, std::string_view table);

// Bars for tables, one per table, on out. On a terminal they are redrawn
// at most ten times a second; otherwise each completed bar is one line.
class Progress {
 public:
  class Bar {
   public:
    void Add(int64_t n);
    // Sets the count; reaching the total completes the bar.
    void Set(int64_t n);

   private:
    friend class Progress;
    Bar(Progress* owner, std::string label, int64_t total) : owner_(owner), label_(std::move(label)), total_(total) {}
    Progress* owner_;
    std::string label_;
    int64_t total_;
    std::atomic<int64_t> done_{0};
    std::atomic<bool> complete_{false};
    bool retired_ = false;  // drawn for the last time; under the owner's lock
  };

  Progress(std::shared_ptr<io::Writer> out, bool terminal);
  ~Progress();
  // widest (the largest total of all bars) sets the width of the counters.
  Bar* AddBar(const std::string& label, int64_t total, int64_t widest);
  // Waits for every bar to complete and the last drawing.
  void Wait();

 private:
  void completed(Bar* bar);
  void finish();
  void draw(bool final);
  std::string line(const Bar& b) const;

  std::shared_ptr<io::Writer> out_;
  bool terminal_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Bar>> bars_;
  int width_ = 0;
  int drawnLines_ = 0;
  bool stop_ = false;
  std::thread drawer_;
};

}  // namespace halyard::migration
