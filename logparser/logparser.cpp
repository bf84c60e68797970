/*
 * Finds the one error worth showing a user in a job log by matching its lines against ordered
 * tables of regular expressions, where an earlier row outranks a later one. Lines come in as
 * logger messages through Logv and LogvCtx, or from a file or reader through ParseFile and
 * ParseReader; both ways end in ParseLine. The parser keeps only the best match so far, and
 * GetPrimaryError returns it, or nothing when no row matched. NewParser chooses the table and
 * parser class from a job's tag.
 */
#include "logparser/logparser.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <re2/re2.h>
#include <vector>

#include "util/fd_reader.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/line_reader.h"
#include "util/nlohmann_json.h"

namespace halyard::logparser {

namespace {

constexpr std::string_view kBuildSummary = "An error occurred while building your content.";
constexpr std::string_view kRenderSummary = "An error occurred while running your content.";
// Buffer size for reading log files. A line that does not fit arrives in pieces, and just the
// first piece is matched.
constexpr std::size_t kLineBuffer = 65536;

// One table row. Its position in the table is its priority, so moving a row can change which error
// is reported. RE2 objects can be neither copied nor moved, hence the pointer, which lets the
// vector grow.
struct pattern {
  std::unique_ptr<RE2> regex;
  std::string errCode;
};

using table = std::vector<pattern>;

// Keeps the rows in the order given, since the parsers use the index as priority.
table compile(std::initializer_list<std::pair<const char*, const char*>> rows) {
  table t;
  for (const auto& [code, expr] : rows) {
    auto re = std::make_unique<RE2>(expr);
    // A malformed expression is a programming error: it throws when the table is first asked for,
    // instead of leaving a row that silently never matches.
    if (!re->ok()) throw std::logic_error(std::string("bad log pattern: ") + expr);
    t.push_back({std::move(re), code});
  }
  return t;
}

// Compiled once per process and shared by all parsers.
const table& pythonBuildPatterns() {
  // Where one line fits several rows, the specific row has to come first. A line ending in "(from
  // versions: none)" fits both "Could not find a version" rows, and the earlier one makes it
  // python-package-not-available; with "(from versions: 1.0, 1.1)" only the later one fits, giving
  // python-package-version-not-available.
  static const table t = compile({
      {"python-proxy-unreachable", R"re(ProxyError\('(?P<Message>.*)', .*: (?P<Problem>.*)',\)\)': (?P<Path>.*))re"},
      // Older pip closed the tuple with a comma (',)':), newer pip without (')':).
      {"python-cannot-access-repo", R"re(NewConnectionError\(.*: (?P<Problem>.*)',?\)':(?P<Path>.*))re"},
      {"python-invalid-package-repository-certificate",
       R"re(Could not fetch URL (?P<URL>.*): There was a problem confirming the ssl certificate: HTTPSConnectionPool\(host='(?P<Host>.*)', port=(?P<Port>\d+)\): Max retries exceeded with url: .* '\[SSL: (?P<SSLErrorCode>.*)\] (?P<Problem>.*)\()re"},
      {"python-package-not-available",
       R"re(No matching distribution found for (?P<Package>.*) \(from -r (?P<RequirementsFile>.*) \(line (?P<LineNumber>.*)\)\))re"},
      // No version at all ("none", or empty from older pip): no distribution
      // of that name exists where pip looked.
      {"python-package-not-available",
       R"re(Could not find a version that satisfies the requirement (?P<Package>.*) \(from versions: (none)?\))re"},
      {"python-package-version-not-available",
       R"re(Could not find a version that satisfies the requirement (?P<Package>.*) ((\(from -r (?P<RequirementsFile>.*) \(line (?P<LineNumber>.*)\)\) )?\(from versions: (?P<AvailableVersions>.*)\))?)re"},
      {"python-missing-system-library", R"re(No package '(?P<SystemPackage>.*)' found)re"},
      {"python-missing-system-library", R"re(configure: error: (?P<RequiredFile>.*) not found)re"},
      {"python-missing-system-library", R"re(configure: error: Failed to find (?P<RequiredFile>\S*))re"},
      {"python-missing-system-library", R"re(configure: error: (?P<RequiredItem>.*) required)re"},
      {"python-missing-system-library", R"re(Configuration failed because (?P<RequiredFile>.*) was not found)re"},
      {"python-missing-system-library", R"re((?P<RequiredFile>\S*java): No such file or directory)re"},
      {"python-missing-system-library", R"re(unable to load shared object '(?P<RequiredFile>\S*)')re"},
      {"python-missing-system-library",
       R"re((?P<RequiredFile>\S*): cannot open shared object file: No such file or directory)re"},
      {"python-missing-system-library", R"re(could not locate (?P<RequiredFile>\S*))re"},
      {"python-missing-system-library", R"re(ERROR: Command errored out with exit status .*: python setup.py)re"},
  });
  return t;
}

const table& rBuildPatterns() {
  // Order matters here as well. A "Failed to retrieve package sources" line that ends in "[1.2 is
  // current]" fits row 13 and row 26, counted from 0, and is reported as
  // r-package-version-not-available because 13 is lower. The general "compilation failed" row is
  // last, so a more specific cause found anywhere in the log wins over it.
  static const table t = compile({
      {"r-gcc-too-old", R"re(error: unrecognized command line option "(?P<RequiredOption>-std=(c|gnu)\+\+\d.)")re"},
      {"r-gcc-too-old", R"re(#error Must have (?P<RequiredVersion>C\+\+\d.) or newer)re"},
      {"r-build-need-cxx-defined", R"re(C\+\+\d. standard requested but (?P<RequiredMakeVar>CXX\d.) is not defined)re"},
      {"r-missing-system-library", R"re(No package '(?P<SystemPackage>.*)' found)re"},
      {"r-missing-system-library", R"re(configure: error: (?P<RequiredFile>.*) not found)re"},
      {"r-missing-system-library", R"re(configure: error: Failed to find (?P<RequiredFile>\S*))re"},
      {"r-missing-system-library", R"re(configure: error: (?P<RequiredItem>.*) required)re"},
      {"r-missing-system-library", R"re(Configuration failed because (?P<RequiredFile>.*) was not found)re"},
      {"r-missing-system-library", R"re((?P<RequiredFile>\S*java): No such file or directory)re"},
      {"r-missing-system-library", R"re(unable to load shared object '(?P<RequiredFile>\S*)')re"},
      {"r-missing-system-library",
       R"re((?P<RequiredFile>\S*): cannot open shared object file: No such file or directory)re"},
      {"r-missing-system-library", R"re(could not locate (?P<RequiredFile>\S*))re"},
      {"r-package-installed-directly", R"re(cannot open URL .*\.gz/.*/PACKAGES\.gz)re"},
      {"r-package-version-not-available",
       R"re(Failed to retrieve package sources for .* from (?P<Repository>.*) \(internet connectivity issue\?\) \[(?P<AvailableVersion>\S*) is current\])re"},
      {"r-package-version-not-available",
       R"re(Package version .* is newer than the latest version reported by (?P<RepositoryName>\S*) \('(?P<AvailableVersion>\S*)'\))re"},
      {"r-proxy-unreachable", R"re(curl: \(5\) Could not resolve proxy: (?P<Proxy>\S*))re"},
      {"r-invalid-package-repository-certificate", R"re(curl: \(60\) SSL certificate problem: (?P<Problem>.*))re"},
      {"r-invalid-package-repository-certificate", R"re(curl: \(51\) (?P<Problem>.*))re"},
      {"r-invalid-package-repository-certificate", R"re(curl: \(83\) (?P<Problem>.*))re"},
      {"r-cannot-access-repo",
       R"re(curl: \(7\) Failed to connect to (?P<Host>\S*) port (?P<Port>\S*): Connection refused)re"},
      {"r-cannot-access-repo", R"re(curl: \(28\) .* timed out)re"},
      {"r-cannot-access-repo", R"re(Warning: unable to access index for repository (?P<RepositoryURL>\S*):)re"},
      {"r-cannot-access-repo", R"re(curl: \(6\) Could not resolve host: (?P<Host>\S*))re"},
      {"r-cannot-access-repo", R"re(curl: \(7\) Failed to connect to (?P<Host>\S*))re"},
      {"r-cannot-access-repo", R"re(curl: \(35\) TCP connection reset by peer)re"},
      {"r-cannot-access-local-repo", R"re(cannot open compressed file '(?P<Path>.*PACKAGES)')re"},
      {"r-package-not-available",
       R"re(Failed to retrieve package sources for .* from (?P<Repository>.*) \(internet connectivity issue\?\))re"},
      {"r-package-not-available", R"re(ERROR: dependencies (?P<MissingPackages>.*) are not available for package .*)re"},
      {"r-rcpp-precious-error", R"re(function 'Rcpp_precious.*' not provided by package 'Rcpp')re"},
      {"r-program-killed", R"re(internal compiler error: Killed \(program)re"},
      {"r-compiler-failure", R"re(ERROR: compilation failed for package)re"},
  });
  return t;
}

const table& renderPatterns() {
  // A traceback header is the weakest sign and stands last: it sets row 4, and a following
  // "ValueError: bad" fits row 2 and takes its place.
  static const table t = compile({
      {"render-r-code-error", R"re(Error in (?P<Expression>.*) : (?P<Message>.*))re"},
      {"render-missing-r-package", R"re(there is no package called '(?P<Package>.*)')re"},
      {"render-python-code-error", R"re((?P<Message>[A-Z][a-z]+Error:.*))re"},
      {"render-python-code-error", R"re((?P<Message>[A-Z][a-z]+Exception:.*))re"},
      {"render-python-code-error", R"re(Traceback \(most recent call last\))re"},
  });
  return t;
}

// Any of these, found anywhere in a line, tells the render parser that the output of the user's
// content begins.
constexpr std::array<std::string_view, 4> kRenderStartMarkers = {
    "Converting notebook", "processing file:", "Starting R with process ID:", "Running 'scrivel render'"};

// The match is unanchored, so text before or after the message does not matter. The named groups
// in the expressions are not read out; only whether the row matches counts.
bool matches(const pattern& p, std::string_view line) { return RE2::PartialMatch(line, *p.regex); }

// The Python and R build parsers: fed by one job log, read after the build.
class buildLogParser final : public LogParser {
 public:
  explicit buildLogParser(const table& patterns) : patterns_(patterns) {}
  std::optional<LoggedError> GetPrimaryError() const override { return primaryError_; }
  void ParseLine(std::string_view line) override {
    for (int i = 0; i < static_cast<int>(patterns_.size()); ++i) {
      if (!matches(patterns_[i], line)) continue;
      // Only a strictly better row replaces the stored error. If the log first matches row 30,
      // then row 3, then row 10, the result is that of row 3. The value -1 means that nothing has
      // matched yet.
      if (errorPriority_ == -1 || i < errorPriority_) {
        primaryError_ = NewLoggedError(patterns_[i].errCode, kBuildSummary);
        errorPriority_ = i;
      }
    }
  }

 private:
  // Refers to one of the function-local static tables, which outlive the parser; a temporary table
  // must not be passed in.
  const table& patterns_;
  std::optional<LoggedError> primaryError_;
  int errorPriority_ = -1;
};

// Unlike the build parsers, this one can be asked for its error while lines are still arriving:
// the mutex guards the error together with its priority, and readers get a copy.
class renderLogParser final : public LogParser {
 public:
  std::optional<LoggedError> GetPrimaryError() const override {
    std::lock_guard lock(mu_);
    return primaryError_;
  }
  void ParseLine(std::string_view line) override {
    // Errors logged before rendering starts, for example while the environment is set up, are
    // skipped. The line with the marker is itself matched against the table, and the flag is never
    // cleared afterwards.
    if (!renderingStarted_.load()) {
      bool started = false;
      for (auto m : kRenderStartMarkers) started = started || line.find(m) != std::string_view::npos;
      if (!started) return;
      renderingStarted_.store(true);
    }
    const auto& patterns = renderPatterns();
    for (int i = 0; i < static_cast<int>(patterns.size()); ++i) {
      if (!matches(patterns[i], line)) continue;
      // Taken only once a row has matched, so the expressions run without holding the lock.
      std::lock_guard lock(mu_);
      // A repeat of the same row passes this test too, but stores an equal value, since the error
      // is built from the row's code and a fixed summary.
      if (errorPriority_ == -1 || i <= errorPriority_) {
        primaryError_ = NewLoggedError(patterns[i].errCode, kRenderSummary);
        errorPriority_ = i;
      }
      // Rows are tried in ascending order, so the first match is the best this line can give.
      return;
    }
  }

 private:
  // Atomic because it is read and set outside the mutex.
  std::atomic<bool> renderingStarted_{false};
  mutable std::mutex mu_;
  std::optional<LoggedError> primaryError_;
  int errorPriority_ = -1;
};

}  // namespace

std::string LoggedError::Error() const { return Sprintf("%s (Error code: %s)", Summary, Code); }

std::string LoggedError::JSON() const {
  // The ordered variant keeps the keys in the order written here; the plain json type would sort
  // them by name.
  nlohmann::ordered_json j = {{"code", Code}, {"summary", Summary}, {"help_url", HelpURL}};
  return util::MarshalJSON(j);
}

void LoggedError::Log(job::jogger::OutputLogger& logger) const {
  logger.Output(job::jogger::SourceStdout, Summary);
  // Errors made by NewLoggedError have a link; one built without it logs just the summary.
  if (HelpURL.empty()) return;
  logger.Output(job::jogger::SourceStdout, "This link offers advice for this kind of error:");
  logger.Output(job::jogger::SourceStdout, "    " + HelpURL);
}

// The code doubles as the anchor in the help page: "r-gcc-too-old" gives a link ending in
// "#r-gcc-too-old". Renaming a code therefore changes the link as well.
LoggedError NewLoggedError(std::string_view code, std::string_view summary) {
  return LoggedError{std::string(code), std::string(summary),
                     std::string(kDocsBase) + "/halyard/user/troubleshooting/#" + std::string(code)};
}

// The parser poses as a logger, so a job's output can be sent straight to it. The level is
// ignored, and each formatted message is treated as one line.
void LogParser::Logv(zqlog::Level, std::string_view format, std::span<const Value> args) {
  ParseLine(VSprintf(format, args));
}
void LogParser::LogvCtx(const Context&, zqlog::Level, std::string_view format, std::span<const Value> args) {
  ParseLine(VSprintf(format, args));
}
std::shared_ptr<job::jogger::ListeningLogger> LogParser::WithFields(const zqlog::Fields&) {
  // Fields play no part in matching, so the same parser is returned and lines logged through the
  // result still count towards its error. This needs the parser to be owned by a shared_ptr, as
  // the factories below ensure.
  return shared_from_this();
}

std::shared_ptr<LogParser> NewPythonBuildLogParser() { return std::make_shared<buildLogParser>(pythonBuildPatterns()); }
std::shared_ptr<LogParser> NewRBuildLogParser() { return std::make_shared<buildLogParser>(rBuildPatterns()); }
std::shared_ptr<LogParser> NewRenderLogParser() {
  // Compiles the table now, so a bad expression throws on creation and the first log line does not
  // pay for the work.
  renderPatterns();
  return std::make_shared<renderLogParser>();
}

std::shared_ptr<LogParser> NewParser(std::string_view tag) {
  if (tag == "python_restore") return NewPythonBuildLogParser();
  if (tag == "stowaway_restore") return NewRBuildLogParser();
  if (tag == "run_app" || tag == "run_api" || tag == "build_report" || tag == "build_site" || tag == "build_jupyter") {
    return NewRenderLogParser();
  }
  // Other tags have no parser; callers must expect null.
  return nullptr;
}

Status ParseReader(LogParser& parser, std::shared_ptr<io::Reader> reader) {
  auto lines = util::NewBufferedReadLineReader(std::move(reader), kLineBuffer);
  bool inLongLine = false;
  for (;;) {
    auto r = lines->ReadLine();
    if (r.err) {
      // End of input is the normal way out; any other read error is returned, and errors found up
      // to then stay in the parser.
      if (errors::Is(*r.err, io::ErrEOF)) return Ok();
      return std::unexpected(*r.err);
    }
    // Tests the state left by the previous piece. For a line in three pieces isPrefix is true,
    // true, false: the first is parsed, the other two are skipped, and the last resets the flag so
    // the next line is parsed again.
    if (!inLongLine) parser.ParseLine(r.line);
    inLongLine = r.isPrefix;
  }
}

Status ParseFile(const std::string& path, LogParser& parser) {
  // Close-on-exec keeps the descriptor from leaking into programs started while the log is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::NewPathError("open", path, errno));
  return ParseReader(parser, util::NewFdReader(fd, path));
}

}  // namespace halyard::logparser
