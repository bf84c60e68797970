#include "job/details.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "api/api_error.h"
#include "job/jobutil/jobutil.h"
#include "job/jogger/jogger.h"
#include "store/errors.h"
#include "store/jobs.h"
#include "util/fd_closer.h"
#include "util/fd_reader.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/timefmt.h"
#include "zqlog/logger.h"

namespace halyard::job {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "dddd/dd/dd dd:dd:dd.ddddddddd"
bool hasStampShape(std::string_view s) {
  constexpr std::string_view shape = "0000/00/00 00:00:00.000000000";
  if (s.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0' ? !isDigit(s[i]) : s[i] != shape[i]) return false;
  }
  return true;
}

struct tail {
  std::string text;
  bool whole = true;
};

// The last kJobTailBytes of name in dir; a longer file loses its cut first
// line. A missing file is an empty whole one.
Result<tail> readTail(std::string_view dir, std::string_view name) {
  auto fd = jobutil::OpenInJobDir(dir, name, O_RDONLY);
  if (!fd) {
    if (util::IsNotExist(fd.error())) return tail{};
    return std::unexpected(fd.error());
  }
  util::FdCloser closer(*fd);
  const std::string path = util::JoinPath(dir, name);
  struct stat st{};
  if (::fstat(*fd, &st) != 0) return std::unexpected(util::NewPathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Errorf("read %s: not a regular file", path));
  tail t;
  off_t start = 0;
  if (st.st_size > kJobTailBytes) {
    start = st.st_size - kJobTailBytes;
    t.whole = false;
  }
  t.text.resize(static_cast<size_t>(st.st_size - start));
  size_t got = 0;
  while (got < t.text.size()) {
    const ssize_t n = ::pread(*fd, t.text.data() + got, t.text.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(util::NewPathError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  t.text.resize(got);
  if (!t.whole) {
    const auto nl = t.text.find('\n');
    t.text = nl == std::string::npos ? std::string() : t.text.substr(nl + 1);
  }
  return t;
}

void parseInto(logparser::LogParser& parser, std::string_view dir, std::string_view name) {
  auto fd = jobutil::OpenInJobDir(dir, name, O_RDONLY);
  if (!fd) return;
  (void)logparser::ParseReader(parser, util::NewFdReader(*fd, util::JoinPath(dir, name)));
}

int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Unix seconds of the zero time of the row types (year 1).
constexpr int64_t kZeroTimeUnix = -62135596800;

}  // namespace

std::optional<FoundStamp> findTimestamp(std::string_view text, size_t from) {
  for (size_t i = from; i + jogger::kProcessTimestampLength <= text.size(); ++i) {
    if (!isDigit(text[i]) || !hasStampShape(text.substr(i))) continue;
    auto t = util::ParseTime(jogger::kProcessTimestampLayout, text.substr(i, jogger::kProcessTimestampLength));
    if (t) return FoundStamp{i, *t};
  }
  return std::nullopt;
}

std::string trimLog(std::string_view text, TimePoint moment) {
  for (;;) {
    auto first = findTimestamp(text);
    if (!first) return {};
    if (first->time >= moment) return std::string(text);
    auto second = findTimestamp(text, first->offset + 1);
    if (!second) return {};
    text.remove_prefix(second->offset);
  }
}

std::string JobDetails::MarshalJSON() const {
  std::string out = "{";
  auto field = [&](std::string_view name, const std::string& json) {
    if (out.size() > 1) out += ',';
    util::AppendJSONString(out, name);
    out += ':';
    out += json;
  };
  field("ppid", std::to_string(PPid));
  field("pid", std::to_string(Pid));
  field("key", util::JSONQuote(Key.String()));
  field("app_id", std::to_string(AppId));
  field("variant_id", VariantId.String());
  field("bundle_id", BundleId.String());
  field("tag", util::JSONQuote(Tag));
  field("finalized", Finalized ? "true" : "false");
  field("hostname", util::JSONQuote(HostName));
  field("origin", util::JSONQuote(Origin ? util::FormatTime(*Origin, util::kRFC3339Nano, true) : "0001-01-01T00:00:00Z"));
  field("stdout", util::JSONQuote(Stdout));
  field("stderr", util::JSONQuote(Stderr));
  field("logged_error", LoggedError ? LoggedError->JSON() : "null");
  field("exit_code", std::to_string(ExitCode));
  field("start_time", std::to_string(StartTime ? unixSeconds(*StartTime) : kZeroTimeUnix));
  field("end_time", EndTime ? std::to_string(unixSeconds(*EndTime)) : "null");
  out += '}';
  return out;
}

Result<JobDetails> NewJobDetails(zqlog::Logger& logger, store::StatementRunner& db, int64_t appId,
                                 const store::storetypes::JobKey& key, std::string_view jobDir) {
  auto row = store::GetJobByKeyAndAppId(db, appId, key);
  if (!row) {
    if (errors::Is(row.error(), store::ErrorNotFound)) return std::unexpected(api::NewApiUserError(4));
    return std::unexpected(row.error());
  }
  JobDetails d;
  d.PPid = row->PPid.Valid ? row->PPid.Int64 : 0;
  d.Pid = row->Pid;
  d.Key = row->Key;
  d.AppId = row->AppId;
  d.VariantId = row->VariantId;
  d.BundleId = row->BundleId;
  if (row->StartTime.Valid) d.StartTime = row->StartTime.Time;
  if (row->EndTime.Valid) d.EndTime = row->EndTime.Time;
  d.Tag = row->Tag.Text;
  d.Finalized = row->Finalized();
  d.HostName = row->HostName.Valid ? row->HostName.String : "";
  d.ExitCode = row->ExitCode.Valid ? row->ExitCode.Int64 : 0;

  auto readOrLog = [&](std::string_view name, std::string_view which) {
    auto t = readTail(jobDir, name);
    if (t) return *t;
    logger.Errorf(std::string("Error reading ") + std::string(which) + " log for job %s: %v", std::string(jobDir),
                  t.error());
    return tail{};
  };
  tail out = readOrLog("job.stdout", "stdout");
  tail err = readOrLog("job.stderr", "stderr");

  if (auto parser = logparser::NewParser(d.Tag)) {
    parseInto(*parser, jobDir, "job.stderr");
    parseInto(*parser, jobDir, "job.stdout");
    d.LoggedError = parser->GetPrimaryError();
  }

  TimePoint origin{};
  bool originSet = false;
  const auto errFirst = findTimestamp(err.text);
  if (!errFirst) {
    err.text.clear();
  } else if (!err.whole) {
    origin = errFirst->time;
    originSet = true;
  }
  const auto outFirst = findTimestamp(out.text);
  if (!outFirst) {
    out.text.clear();
  } else if (out.whole) {
    if (originSet) out.text = trimLog(out.text, origin);
  } else if (!originSet || outFirst->time > origin) {
    err.text = trimLog(err.text, outFirst->time);
    origin = outFirst->time;
    originSet = true;
  } else if (!err.whole) {
    out.text = trimLog(out.text, origin);
  }
  d.Stdout = std::move(out.text);
  d.Stderr = std::move(err.text);
  if (originSet) d.Origin = origin;
  return d;
}

}  // namespace halyard::job
