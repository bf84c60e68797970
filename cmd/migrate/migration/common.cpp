#include "cmd/migrate/migration/common.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include "store/guid.h"
#include "util/fmt.h"

namespace halyard::migration {
namespace {

template <class S>
class adapted final : public MigrationStore {
 public:
  explicit adapted(std::shared_ptr<S> s) : s_(std::move(s)) {}
  std::string DriverName() const override { return s_->DriverName(); }
  store::StatementRunner& Runner() override { return *s_; }
  Result<std::vector<store::ForeignKey>> ListForeignKeys() override { return s_->ListForeignKeys(); }
  Status UpdateSequences() override { return s_->UpdateSequences(); }
  Result<std::shared_ptr<store::StatementRunner>> Begin() override {
    HY_TRY_ASSIGN(auto tx, s_->BeginTransaction());
    return std::shared_ptr<store::StatementRunner>(std::move(tx));
  }
  Status Close() override { return s_->Close(); }

 private:
  std::shared_ptr<S> s_;
};

std::string trimLower(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  std::string out(s.substr(b, e - b));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const char* kindName(store::SqlValue::Kind k) {
  using K = store::SqlValue::Kind;
  switch (k) {
    case K::Null: return "null";
    case K::Int: return "integer";
    case K::Float: return "float";
    case K::Bool: return "boolean";
    case K::Text: return "text";
    case K::Blob: return "bytes";
    case K::Time: return "time";
    case K::List: return "list";
  }
  return "unknown";
}

int digits(int64_t n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    d++;
  }
  return d;
}

}  // namespace

std::shared_ptr<MigrationStore> Adapt(std::shared_ptr<store::Store> s) {
  return std::make_shared<adapted<store::Store>>(std::move(s));
}
std::shared_ptr<MigrationStore> Adapt(std::shared_ptr<store::InstrumentationStore> s) {
  return std::make_shared<adapted<store::InstrumentationStore>>(std::move(s));
}

const std::vector<std::string>& CoreReferenceTables() {
  static const std::vector<std::string> t{"feature_usage",   "oauth_integrations", "rbac_roles",
                                          "store_metadata",  "server_settings",    "saml_attr_profiles"};
  return t;
}

const std::vector<std::string>& InstrumentationReferenceTables() {
  static const std::vector<std::string> t{"instrumentation_store_metadata"};
  return t;
}

const std::vector<std::string>& ReferenceTables(bool core) {
  return core ? CoreReferenceTables() : InstrumentationReferenceTables();
}

bool IsReferenceTable(std::string_view table) {
  for (bool core : {true, false}) {
    const auto& t = ReferenceTables(core);
    if (std::find(t.begin(), t.end(), table) != t.end()) return true;
  }
  return false;
}

Status ValidateDataType(std::string_view data) {
  if (data == "core" || data == "instrumentation" || data == "all") return Ok();
  return Unexpected(Errorf("data type '%s' not recognized", data));
}

Result<std::string> normalizeDatabaseTarget(std::string_view target) {
  const std::string t = trimLower(target);
  if (t == "sqlite" || t == "sqlite3") return std::string("sqlite3");
  if (t == "postgres") return t;
  return Unexpected(Errorf("Unknown database: %s", t));
}

Result<std::pair<std::string, std::string>> ValidateDatabaseTargets(std::string_view from, std::string_view to) {
  auto f = normalizeDatabaseTarget(from);
  if (!f) return Unexpected(Errorf("Invalid 'from': %w", f.error()));
  auto t = normalizeDatabaseTarget(to);
  if (!t) return Unexpected(Errorf("Invalid 'to': %w", t.error()));
  if (*f == *t) return Unexpected(errors::New("The 'from' and 'to' arguments must not match"));
  return std::pair{*f, *t};
}

Result<bool> AskForConfirmation(std::string_view question, io::Reader& in, io::Writer& out) {
  (void)out.Write(Sprintf("%s [y/N]: ", question));
  std::string line;
  std::array<char, 1> c{};
  bool ended = false;
  // Byte by byte: nothing past the answer is taken from the input.
  while (true) {
    io::IOResult r = in.Read(c);
    if (r.n == 1) {
      if (c[0] == '\n') break;
      line.push_back(c[0]);
      continue;
    }
    if (r.err) {
      if (errors::Is(*r.err, io::ErrEOF)) {
        ended = true;
        break;
      }
      return Unexpected(Errorf("Unable to read confirmation input: %w", *r.err));
    }
  }
  const std::string answer = trimLower(line);
  // A last line without its line feed is an end of input too: declined.
  return !ended && (answer == "y" || answer == "yes");
}

bool isGUIDColumn(std::string_view name) { return name == "guid" || name.ends_with("_guid"); }

Result<store::SqlValue> GUIDDatabaseValue(const store::SqlValue& v, bool& convertFailed) {
  convertFailed = true;
  store::GUID g;
  using K = store::SqlValue::Kind;
  if (v.kind() != K::Text && v.kind() != K::Blob) {
    return Unexpected(Errorf("a value of kind %s cannot be read as a GUID", kindName(v.kind())));
  }
  if (v.kind() == K::Blob && v.AsText().size() == 16) {
    std::array<uint8_t, 16> b{};
    std::copy(v.AsText().begin(), v.AsText().end(), b.begin());
    g = store::GUID(b);
  } else {
    HY_TRY_ASSIGN(g, store::GUIDFromString(v.AsText()));
  }
  convertFailed = false;
  return g.Value();
}

Result<int64_t> CountRows(store::StatementRunner& db, std::string_view table) {
  HY_TRY_ASSIGN(auto rows, db.QueryArgs(Sprintf("SELECT COUNT(*) FROM %s", table), {}));
  HY_TRY_ASSIGN(bool has, rows.Next());
  if (!has) return Unexpected(Errorf("no count for table %s", table));
  int64_t n = 0;
  HY_TRY(rows.Scan(n));
  return n;
}

void Progress::Bar::Add(int64_t n) { Set(done_.load() + n); }

void Progress::Bar::Set(int64_t n) {
  done_.store(std::min(n, total_));
  if (n >= total_ && !complete_.exchange(true)) owner_->completed(this);
}

Progress::Progress(std::shared_ptr<io::Writer> out, bool terminal) : out_(std::move(out)), terminal_(terminal) {
  if (!terminal_) return;
  drawer_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stop_) {
      draw(false);
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
  });
}

Progress::~Progress() { finish(); }

Progress::Bar* Progress::AddBar(const std::string& label, int64_t total, int64_t widest) {
  std::lock_guard lock(mu_);
  width_ = std::max(width_, 2 * digits(widest) + 3);
  bars_.push_back(std::unique_ptr<Bar>(new Bar(this, label, total)));
  Bar* b = bars_.back().get();
  if (total <= 0 && !b->complete_.exchange(true) && !terminal_) {
    b->retired_ = true;
    (void)out_->Write(line(*b) + "\n");
  }
  return b;
}

std::string Progress::line(const Bar& b) const {
  const std::string counter = Sprintf("%d / %d", b.done_.load(), b.total_);
  const int pad = std::max(0, width_ - static_cast<int>(counter.size()));
  constexpr int kBar = 30;
  const int filled = b.total_ <= 0 ? kBar : static_cast<int>(kBar * b.done_.load() / b.total_);
  return b.label_ + " " + std::string(static_cast<size_t>(pad), ' ') + counter + " [" +
         std::string(static_cast<size_t>(filled), '=') + std::string(static_cast<size_t>(kBar - filled), ' ') + "]";
}

void Progress::completed(Bar* bar) {
  std::lock_guard lock(mu_);
  if (!terminal_ && !bar->retired_) {
    bar->retired_ = true;
    (void)out_->Write(line(*bar) + "\n");
  }
  cv_.notify_all();
}

// Under mu_: moves up over the lines drawn last, draws each bar that
// completed since one last time (it then leaves the display) and below
// them the bars still running.
void Progress::draw(bool final) {
  std::string text;
  for (int i = 0; i < drawnLines_; i++) text += "\x1b[1A\x1b[2K";
  for (auto& b : bars_) {
    if (b->complete_ && !b->retired_) {
      text += line(*b) + "\n";
      b->retired_ = true;
    }
  }
  int lines = 0;
  for (auto& b : bars_) {
    if (final || b->complete_) continue;
    text += line(*b) + "\n";
    lines++;
  }
  drawnLines_ = lines;
  if (!text.empty()) (void)out_->Write(text);
}

void Progress::Wait() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return std::all_of(bars_.begin(), bars_.end(), [](const auto& b) { return b->complete_.load(); });
    });
  }
  finish();
}

void Progress::finish() {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
    if (terminal_) draw(true);
  }
  cv_.notify_all();
  if (drawer_.joinable()) drawer_.join();
}

}  // namespace halyard::migration
