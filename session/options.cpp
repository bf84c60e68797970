/*
 * Turns the argument list into an Options value, and holds the small parsers and tables that go
 * with it. ParseOptions binds each flag to a local or straight to a field of Options, and converts
 * the locals once the flag set has parsed without error. Breadcrumbs are split during that parse,
 * so a bad one makes it fail. The start time and the warning names stay plain text there;
 * ParseStartTime and LogWarnings interpret them when called.
 */
#include "session/options.h"

#include <map>

#include "flag/flag.h"
#include "util/fmt.h"

namespace halyard::session {

namespace {

// Value of a repeatable option: every Set appends, so setting a:1 and then b:2 leaves two entries
// in that order. The list is borrowed and must outlive this object.
class breadcrumbFlags final : public flag::Value {
 public:
  explicit breadcrumbFlags(std::vector<Breadcrumb>* list) : list_(list) {}
  Status Set(std::string_view text) override {
    // An error returns here before the push, so a value without a colon leaves the list as it was.
    HY_TRY_ASSIGN(Breadcrumb b, NewBreadcrumb(text));
    list_->push_back(std::move(b));
    return Ok();
  }
  std::string String() const override {
    std::string out;
    for (const Breadcrumb& b : *list_) out += (out.empty() ? "" : ", ") + b.raw;
    return out;
  }

 private:
  std::vector<Breadcrumb>* list_;
};

// Accepts any text, so Set cannot fail on an unknown name; such a name drops out later, when
// WarningLines has no entry for it.
class warningFlags final : public flag::Value {
 public:
  explicit warningFlags(std::vector<std::string>* list) : list_(list) {}
  Status Set(std::string_view text) override {
    list_->emplace_back(text);
    return Ok();
  }
  std::string String() const override {
    std::string out;
    for (const std::string& w : *list_) out += (out.empty() ? "" : ", ") + w;
    return out;
  }

 private:
  std::vector<std::string>* list_;
};

constexpr std::string_view kMatchingLine =
    "WARNING: Publishing with %s or Pressling, upgrade for the generated manifest.json to follow version constraints "
    "best practices.";
constexpr std::string_view kDetailsLine = "For more details on version matching, see %s";

// Duration counts nanoseconds, so 60 becomes 60'000'000'000. The product fits an int64_t for
// values up to 9'223'372'036 seconds.
Duration seconds(int64_t s) { return Duration(s * 1'000'000'000); }

}  // namespace

// Later colons belong to the value: "job-key:a:b" gives key "job-key" and value "a:b". Either side
// of the colon may be empty.
Result<Breadcrumb> NewBreadcrumb(std::string_view raw) {
  size_t colon = raw.find(':');
  if (colon == std::string_view::npos) return Unexpected(Errorf("Breadcrumb must be provided as key:value: %s", raw));
  static const std::map<std::string, std::string, std::less<>> pretty = {{"job-key", "Job Key"},
                                                                         {"bundle-id", "Bundle ID"},
                                                                         {"content-id", "Content ID"},
                                                                         {"variant-id", "Variant ID"},
                                                                         {"content-guid", "Content GUID"}};
  Breadcrumb b{std::string(raw), std::string(raw.substr(0, colon)), std::string(raw.substr(colon + 1)), {}};
  auto it = pretty.find(b.key);
  // A key that is not in the table serves as its own pretty name.
  b.prettyKey = it != pretty.end() ? it->second : b.key;
  return b;
}

// Returns references to function-local statics, built on the first call and alive until the
// program ends, so a caller may hold on to the result. The shared empty vector exists for the same
// reason: a temporary would dangle.
const std::vector<std::string>& WarningLines(std::string_view name) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"r-matching",
       {Sprintf(kMatchingLine, "dockhand"),
        Sprintf(kDetailsLine, "https://docs.orvane.io/halyard/admin/r/version-matching/")}},
      {"python-matching",
       {Sprintf(kMatchingLine, "dockhand-python"),
        Sprintf(kDetailsLine, "https://docs.orvane.io/halyard/admin/python/version-matching/")}},
  };
  static const std::vector<std::string> none;
  auto it = table.find(name);
  return it != table.end() ? it->second : none;
}

void LogWarnings(SessionLogger& logger, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    // The line goes in as an argument, not as the format, so a percent sign inside it is not
    // interpreted.
    for (const std::string& line : WarningLines(n)) logger.Printf("%s", line);
  }
}

// Checks the shape first and the ranges last, with a different error for each:
// "2023-02-30T00:00:00" has the right shape and fails as "value out of range", while a missing "T"
// fails as "cannot parse".
Result<std::chrono::system_clock::time_point> ParseStartTime(std::string_view text) {
  auto fail = [&] { return Unexpected(Errorf("parsing time %q as \"2006-01-02T15:04:05.999999999\": cannot parse", text)); };
  // Reads n decimal digits at pos and sets out only on success. The length test comes first so
  // that no index leaves the text.
  auto digits = [&](size_t pos, size_t n, int* out) {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, s;
  // The order of the tests matters: the fixed positions are indexed only after the text is known
  // to have 19 characters. Getting past this condition also means that all six numbers have been
  // set.
  if (!digits(0, 4, &y) || text.size() < 19 || text[4] != '-' || !digits(5, 2, &mo) || text[7] != '-' ||
      !digits(8, 2, &d) || text[10] != 'T' || !digits(11, 2, &h) || text[13] != ':' || !digits(14, 2, &mi) ||
      text[16] != ':' || !digits(17, 2, &s)) {
    return fail();
  }
  int64_t nanos = 0;
  if (text.size() > 19) {
    // Size 20 means a dot with no digit after it, which is refused.
    if (text[19] != '.' || text.size() == 20) return fail();
    // Weight of the next fraction digit in nanoseconds. For ".25" the loop adds 2 * 100'000'000
    // and 5 * 10'000'000, giving 250'000'000. After nine digits scale is 0, so further digits are
    // still checked but add nothing.
    int64_t scale = 100'000'000;
    for (size_t i = 20; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return fail();
      if (scale > 0) nanos += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() knows the length of each month and leap years. A second of 60 is refused, so a leap
  // second does not parse.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return Unexpected(Errorf("parsing time %q: value out of range", text));
  sys_days days(ymd);
  auto tp = time_point_cast<system_clock::duration>(days + hours(h) + minutes(mi) + std::chrono::seconds(s) +
                                                    nanoseconds(nanos));
  return tp;
}

ParseOutcome ParseOptions(std::string_view invokedName, const std::vector<std::string>& args,
                          std::shared_ptr<io::Writer> errOut) {
  Options o;
  std::string address;
  int64_t idle = 0, grace = 0, stdinTimeout = 60;
  flag::FlagSet fs{std::string(invokedName), flag::ErrorHandling::kContinueOnError};
  fs.SetOutput(errOut);
  fs.SetUsage([name = std::string(invokedName)](const flag::FlagSet& set) {
    return Sprintf("Usage: %s <options> <program> <program-args>\n", name) + "\nOrvane Halyard process session.\n" +
           "\nOptions:\n" + set.DefaultsText();
  });
  fs.StringVar(&address, "a", "127.0.0.1:9999", "The HTTP listen address.");
  fs.StringVar(&o.outputDir, "d", "", "The directory to write stdout/stderr output files.");
  fs.Int64Var(&idle, "i", 0, "Maximum time between observed pings before self-destruction. Zero disables idle-check.");
  fs.Int64Var(&grace, "g", 0, "Time between sending SIGINT and SIGKILL to the child process. Zero skips SIGINT.");
  fs.Int64Var(&o.frequencySeconds, "f", 1, "Specifies how often process usage is measured.");
  fs.Int64Var(&stdinTimeout, "st", 60, "Maximum time in seconds to wait for stdin to arrive.");
  fs.BoolVar(&o.config.Verbose, "v", false, "Verbose output.");
  fs.BoolVar(&o.version, "version", false, "Print version info and exit.");
  fs.BoolVar(&o.writePids, "p", false, "Whether the session should write the session and child PIDs to fd/3");
  // This value and the bound fields are pointers into o, so o has to stay in place until Parse has
  // returned; it is moved out in the last statement.
  fs.Var(std::make_shared<breadcrumbFlags>(&o.config.Breadcrumbs), "b",
         "Breadcrumb data as key:value. Logged before child process is launched.");
  fs.StringVar(&o.startTime, "t", "", "The time that the job was originally started.");
  fs.Var(std::make_shared<warningFlags>(&o.warnings), "w",
         "Named warnings to be logged. Unrecognized warning names are discarded.");
  fs.StringVar(&o.config.ProxyAddress, "pa", "", "The address of the proxy listener, if proxying is enabled.");
  fs.StringVar(&o.config.ContentAddress, "ca", "", "The address of the content server, if proxying is enabled.");
  fs.BoolVar(&o.requireTLS, "tls", false,
             "Require TLS for the session. If set, the session will fail to start when TLS cannot be configured.");
  int keyFd = -1;
  fs.IntVar(&keyFd, "key-fd", -1, "The descriptor to read the 32-byte payload key from before the payload.");
  if (Status st = fs.Parse(args); !st) {
    // A request for help also arrives as an error, and this test is what gives it status 0.
    return ParseOutcome{std::nullopt, errors::Is(st.error(), flag::ErrHelp) ? 0 : 1};
  }
  o.keyFd = keyFd;
  // Recorded separately because an empty outputDir looks the same as the default.
  o.outputDirGiven = fs.Given("d");
  o.program = fs.Args();
  o.config.Address = address;
  o.config.Idle = seconds(idle);
  o.config.Grace = seconds(grace);
  o.config.Frequency = seconds(o.frequencySeconds);
  o.config.StdinTimeout = seconds(stdinTimeout);
  return ParseOutcome{std::move(o), 0};
}

}  // namespace halyard::session
