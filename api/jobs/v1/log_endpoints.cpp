/*
 * Serves the output of one job in three ways: as parsed entries in JSON, as one merged text
 * download and as a live event stream. Each endpoint resolves the job through the steps of
 * JobTarget, in an order of its own, and then opens both output files with GetAppJobFiles. The log
 * and download endpoints send what the files hold, while the tail endpoint starts at their end,
 * takes over the connection and leaves it to a tailSession. That session goes round through
 * schedule, tick, poll and send until the client is gone, a write fails or the job has ended and
 * its drain time is over.
 */
#include "api/jobs/v1/log_endpoints.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/jobs/v1/job_target.h"
#include "api/jobs/v1/pulled_lines.h"
#include "api/jobs/v1/log_entry.h"
#include "api/router/invoker/router_context.h"
#include "api/value_json.h"
#include "http/conn.h"
#include "http/response_writer.h"
#include "job/manager.h"
#include "store/jobs.h"
#include "util/fmt.h"
#include "util/line_reader.h"
#include "zqlog/logger.h"

namespace halyard::api::jobs::v1 {
namespace {

using router::RouterContext;
using router::invoker::BasicLayeredEndpoint;
using router::invoker::LayeredEndpoint;
using router::invoker::LayeredEndpointFactory;
using router::invoker::RawInvoker;
using router::invoker::RawInvokerFactory;
using SteadyClock = std::chrono::steady_clock;

constexpr int64_t kDefaultMaxLogLines = 5000;

// The log endpoint and the tail share these two parsers, so a line is treated alike in both. Only
// standard output is filtered.
LogParser stdoutParser() { return LogParser{"stdout", &FilterReact}; }
LogParser stderrParser() { return LogParser{"stderr", {}}; }

ApiResult errorResult(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

// Handle relies on app_, job_ and maxLines_, so CheckPath must have succeeded before it runs.
class logEndpoint final : public BasicLayeredEndpoint, protected JobTarget {
 public:
  using JobTarget::JobTarget;

  Status CheckUser(const Context& ctx) override { return stepUser(ctx); }
  Status CheckPath(const Context& ctx) override {
    HY_TRY(resolveJob(ctx));
    // A negative count is no capacity: it means the default, as an
    // unreadable one does.
    auto n = apicontext::NumericQueryVal(ctx, "maxLogLines");
    // A value of 200 is taken as it is and -1 becomes 5000. Zero is kept as well, and Handle then
    // leaves out the final cut.
    maxLines_ = n && *n >= 0 ? *n : kDefaultMaxLogLines;
    return {};
  }
  ApiResult Handle() override {
    auto files = jobManager_->GetAppJobFiles(app_.Id, job_.Key.String());
    if (!files) return errorResult(files.error());
    // Each ring gets the full limit, because all the wanted lines may come from one file. Together
    // they can hold more than the limit until the cut after sorting.
    LogEntryRing out(maxLines_);
    LogEntryRing err(maxLines_);
    Status read = collect(*files->Stdout, stdoutParser(), out);
    // A failure on standard output skips standard error, but both files are closed before the
    // error is returned.
    if (read) read = collect(*files->Stderr, stderrParser(), err);
    (void)files->Stdout->Close();
    (void)files->Stderr->Close();
    if (!read) return errorResult(read.error());
    std::vector<LogEntry> entries = out.GetLogEntries();
    std::vector<LogEntry> more = err.GetLogEntries();
    entries.insert(entries.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    SortByTimestamp(entries);
    if (maxLines_ != 0 && static_cast<int64_t>(entries.size()) > maxLines_) {
      // Removes from the front of the sorted list: with a limit of 3 and 5 entries, the first 2
      // go. The cut must follow the sort, or it would drop entries by file instead of by time.
      entries.erase(entries.begin(), entries.end() - maxLines_);
    }
    ApiResult r;
    r.Json = RawJSONValue(LogJSON(entries));
    return r;
  }

 private:
  static Status collect(io::Reader& r, const LogParser& parser, LogEntryRing& ring) {
    return EachLine(r, [&](std::string_view line) {
      // A line the parser gives no entry for takes no place in the ring, so it does not count
      // against the limit.
      if (auto e = parser.Parse(line)) ring.Add(std::move(*e));
    });
  }

  int64_t maxLines_ = kDefaultMaxLogLines;
};

// The merged output as a byte stream, each finished line followed by "\n";
// it keeps the files open until it goes.
class mergedOutput final : public PulledLines {
 public:
  // Takes over the closing of both files. The merged reader draws on these same files, so they
  // must stay open as long as it is read.
  mergedOutput(job::JobFiles files, std::shared_ptr<util::ReadLineReader> merged)
      : files_(std::move(files)), merged_(std::move(merged)) {}
  ~mergedOutput() override {
    (void)files_.Stdout->Close();
    (void)files_.Stderr->Close();
  }

 private:
  std::optional<Error> Pull(std::string& line) override {
    util::ReadLineResult r = merged_->ReadLine();
    if (r.err) return r.err;
    line = std::move(r.line);
    // A long line can arrive in pieces, and only its last piece gets the line end: "abc" marked as
    // a prefix and then "de" go out as "abc" and "de\n".
    if (!r.isPrefix) line += util::EOL;
    return std::nullopt;
  }

  job::JobFiles files_;
  std::shared_ptr<util::ReadLineReader> merged_;
};

bool holdsControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Without the cast, a byte from 0x80 up could be negative where char is signed and count as a
    // control character, which would refuse names in UTF-8.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Makes a quoted string for the header: a"b becomes "a\"b". Unescaped, the quote inside the name
// would end it early.
std::string quoteFileName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Setup resolves the job before Authorize looks at the permission, so an unknown job is reported
// as such even to a caller without rights on the item.
class downloadEndpoint final : public RawInvoker, protected JobTarget {
 public:
  using JobTarget::JobTarget;

  Status Setup(const Context& ctx) override {
    // Whatever the reason the user step fails for, the caller gets the same error 24.
    if (!stepUser(ctx)) return std::unexpected(NewApiUserError(24));
    HY_TRY(resolveJobBeforePermission(ctx));
    HY_TRY(stepCorrelation(ctx));
    auto name = apicontext::StringQueryVal(ctx, "filename");
    if (name) {
      // CR and LF would end the header line and start one of the client's.
      if (holdsControl(*name)) {
        return std::unexpected(
            NewApiUserErrorWithCustomMessage(25, "The parameter filename must not hold control characters."));
      }
      fileName_ = *name;
    } else {
      // For app 7, no variant, no bundle, tag run_app and key abc, the name ends in
      // .7.0.0.run_app.abc.log.
      fileName_ = Sprintf("kelbrook-halyard.%d.%d.%d.%s.%s.log", app_.Id, job_.VariantId.Int64(),
                          job_.BundleId.Int64(), job_.Tag.Text, job_.Key.String());
    }
    return {};
  }
  Status Authorize() override { return stepPermission(); }
  void Handle(RouterContext& rc) override {
    auto files = jobManager_->GetAppJobFiles(app_.Id, job_.Key.String());
    if (!files) {
      rc.ReplyError(files.error());
      return;
    }
    std::shared_ptr<util::ReadLineReader> out = util::NewBufferedReadLineReader(files->Stdout);
    // Filters only for this tag, unlike the log endpoint, which filters standard output whatever
    // the tag.
    if (job_.Tag.Text == "run_app") out = util::NewFilteredReadLineReader(std::move(out), &FilterReact);
    auto merged = util::NewInterleavingReadLineReader(std::move(out), util::NewBufferedReadLineReader(files->Stderr));
    rc.SetResponseHeader("Content-Disposition", "attachment; filename=" + quoteFileName(fileName_));
    // Set rather than sniffed: a first line that looks like markup must
    // not make the output a page of the server's origin.
    rc.SetResponseHeader("Content-Type", "text/plain; charset=utf-8");
    rc.Writer->WriteHeader(200);
    // Sending may go on after Handle has returned, so the reader is shared and owns the files.
    // They are moved in last, after both line readers have been built from them.
    rc.Writer->SendReader(std::make_shared<mergedOutput>(std::move(*files), std::move(merged)), -1);
  }

 private:
  std::string fileName_;
};

// --- tail -----------------------------------------------------------------

// One output file from where it was positioned: only whole, non-empty lines,
// a bounded amount per poll.
class lineTailer {
 public:
  // missing: the file did not exist yet; Adopt gives it once it does.
  lineTailer(std::shared_ptr<util::ReadSeekCloser> f, bool missing) : f_(std::move(f)), missing_(missing) {}

  bool Missing() const { return missing_; }
  // The file, made after the request, read from its start.
  void Adopt(std::shared_ptr<util::ReadSeekCloser> f) {
    (void)f_->Close();
    f_ = std::move(f);
    missing_ = false;
  }
  void Close() { (void)f_->Close(); }

  // Returns the lines completed since the last call. If one poll reads "ab" and the next "c\nd",
  // the first returns nothing, the second returns "abc", and "d" waits in pending_.
  std::vector<std::string> Poll() {
    std::vector<std::string> lines;
    if (stopped_) return lines;
    std::array<char, 4096> buf;
    size_t total = 0;
    while (total < kMaxPerPoll) {
      io::IOResult r = f_->Read(buf);
      total += r.n;
      split(std::string_view(buf.data(), r.n), lines);
      if (r.err) {
        // The end of the file only ends this poll, as the job may still write more. Any other
        // error stops the tailer for good, but the lines already read are still returned.
        if (!errors::Is(*r.err, io::ErrEOF)) stopped_ = true;
        break;
      }
      if (r.n == 0) break;
    }
    return lines;
  }

 private:
  // Content that never ends its line must not grow the server without
  // bound: a line this long is handed on as it stands.
  static constexpr size_t kMaxPerPoll = 1 << 20;
  // This is 1048576 bytes. The rest of a line handed on at this size arrives later as a line of
  // its own.
  static constexpr size_t kMaxPending = 1 << 20;

  void split(std::string_view got, std::vector<std::string>& lines) {
    while (!got.empty()) {
      const size_t nl = got.find('\n');
      if (nl == std::string_view::npos) {
        pending_.append(got);
        if (pending_.size() >= kMaxPending) take(lines);
        return;
      }
      pending_.append(got.substr(0, nl));
      take(lines);
      got.remove_prefix(nl + 1);
    }
  }
  void take(std::vector<std::string>& lines) {
    // Empty lines are dropped here. The clear below is needed because a moved-from string has no
    // specified content.
    if (!pending_.empty()) lines.push_back(std::move(pending_));
    pending_.clear();
  }

  std::shared_ptr<util::ReadSeekCloser> f_;
  bool missing_;
  std::string pending_;
  bool stopped_ = false;
};

// Writes one server-sent event, such as "event:entry\ndata:{}\n\n". The blank line ends the event,
// so json must hold no raw line break.
void appendEvent(std::string& out, std::string_view name, std::string_view json) {
  out.append("event:").append(name).append("\ndata:").append(json).append("\n\n");
}

// A taken-over tail: every step runs on the connection's I/O executor but
// the file reads and job checks, which run on the blocking pool. One step
// follows another, so one write at a time reaches the client.
class tailSession final : public std::enable_shared_from_this<tailSession> {
 public:
  // Must be created through a shared_ptr, since each step calls shared_from_this to stay alive
  // until its callback runs. The first job check waits a full interval, because the endpoint has
  // just seen the job active.
  tailSession(std::shared_ptr<store::Store> store, std::shared_ptr<job::Manager> jobManager, store::JobRecord job,
              job::JobFiles files, TailTimings timings, std::string head, std::shared_ptr<http::TakeOverReport> report)
      : store_(std::move(store)),
        jobManager_(std::move(jobManager)),
        job_(std::move(job)),
        out_(files.Stdout, files.StdoutMissing),
        err_(files.Stderr, files.StderrMissing),
        timings_(timings),
        wire_(std::move(head)),
        report_(std::move(report)),
        nextCheck_(SteadyClock::now() + timings.jobCheck) {}
  ~tailSession() {
    out_.Close();
    err_.Close();
  }

  void Start(std::shared_ptr<http::Conn> conn, std::function<void(bool)> done) {
    conn_ = std::move(conn);
    done_ = std::move(done);
    auto self = shared_from_this();
    // wire_ first holds the response head. It is a member so that it outlives the asynchronous
    // write, and it may not change before the callback runs.
    conn_->AsyncWrite(wire_, writeDeadline(), [self](io::IOResult r) {
      if (!r) return self->end();
      if (self->report_) self->report_->Status = 200;
      self->watchClient();
      self->schedule();
    });
  }

 private:
  static constexpr std::chrono::seconds kWriteTimeout{30};
  static SteadyClock::time_point writeDeadline() { return SteadyClock::now() + kWriteTimeout; }

  // The client sends nothing more; the read ends when it goes away.
  void watchClient() {
    auto self = shared_from_this();
    // This read has no deadline, as a silent client is the normal case. Bytes that do arrive are
    // ignored and the read is set up again.
    conn_->AsyncRead(readBuf_, SteadyClock::time_point::max(), [self](io::IOResult r) {
      if (r.err) {
        self->gone_ = true;
        return;
      }
      self->watchClient();
    });
  }
  void schedule() {
    auto self = shared_from_this();
    conn_->AsyncWait(SteadyClock::now() + timings_.poll, [self] { self->tick(); });
  }
  void tick() {
    if (ended_) return;
    if (gone_) return end();
    auto self = shared_from_this();
    // The watching read can complete while poll runs on another thread. Its callback touches only
    // gone_ and readBuf_, so poll must keep away from both.
    conn_->RunBlocking([self] { self->poll(); }, [self] { self->send(); });
  }
  // On the blocking pool.
  void poll() {
    events_.clear();
    adoptMissing();
    const auto add = [this](const LogParser& parser, const std::vector<std::string>& lines) {
      for (const std::string& line : lines) {
        if (auto e = parser.Parse(line)) appendEvent(events_, "entry", LogEntryJSON(*e));
      }
    };
    // Within one poll the entries of standard error come before those of standard output; the
    // stream is not sorted by time.
    add(stderrParser(), err_.Poll());
    add(stdoutParser(), out_.Poll());
    const auto now = SteadyClock::now();
    // Once the job has ended it is not looked up again, so drainEnd_ is set once and cannot move
    // further away.
    if (!finished_ && now >= nextCheck_) {
      nextCheck_ = now + timings_.jobCheck;
      // A failed read counts as the end of the job.
      auto job = store::GetJob(*store_, job_.Id);
      if (!job || job->Status != store::JobStatus::JobStatusActive) {
        finished_ = true;
        drainEnd_ = now + timings_.drain;
      }
    }
    // Polling goes on during the drain time to pick up output written late. The close event is
    // added after the lines of the same poll, so it is the last event sent.
    if (finished_ && now >= drainEnd_) {
      appendEvent(events_, "close", R"({"message":"Job is no longer active"})");
      closing_ = true;
    }
  }
  void send() {
    if (gone_) return end();
    // A quiet poll sends nothing, not even an empty chunk, since a chunk of size zero would end
    // the response.
    if (events_.empty() && !closing_) return schedule();
    wire_.clear();
    if (!events_.empty()) {
      char size[20];
      // The chunk size is in hexadecimal: 26 bytes of events are sent as "1a\r\n", the events and
      // "\r\n". The report counts the 26, not the framing. Sixteen digits, the line end and the
      // terminator need 19 of the 20 characters.
      std::snprintf(size, sizeof size, "%zx\r\n", events_.size());
      wire_.append(size).append(events_).append("\r\n");
      if (report_) report_->Bytes += static_cast<int64_t>(events_.size());
    }
    if (closing_) wire_ += "0\r\n\r\n";
    auto self = shared_from_this();
    conn_->AsyncWrite(wire_, writeDeadline(), [self](io::IOResult r) {
      // The next poll is scheduled only from here, which keeps poll from refilling events_ and
      // send from clearing wire_ during a write.
      if (!r || self->closing_) return self->end();
      self->schedule();
    });
  }
  // A job that had not made a file when the tail began makes it later.
  void adoptMissing() {
    // Opening the files again gives a new pair each time. A file that is adopted passes to its
    // tailer, and the other must be closed here, or each poll would leave one open.
    if (!out_.Missing() && !err_.Missing()) return;
    auto files = jobManager_->GetAppJobFiles(job_.AppId, job_.Key.String());
    if (!files) return;
    if (out_.Missing() && !files->StdoutMissing) {
      out_.Adopt(files->Stdout);
    } else {
      (void)files->Stdout->Close();
    }
    if (err_.Missing() && !files->StderrMissing) {
      err_.Adopt(files->Stderr);
    } else {
      (void)files->Stderr->Close();
    }
  }
  // The read watching the client is still pending, so the connection
  // cannot serve another request: it closes.
  void end() {
    // Both a failed write and a vanished client lead here, and done_ may be called only once.
    if (ended_) return;
    ended_ = true;
    done_(false);
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<job::Manager> jobManager_;
  store::JobRecord job_;
  lineTailer out_;
  lineTailer err_;
  TailTimings timings_;
  std::string wire_;
  std::shared_ptr<http::TakeOverReport> report_;
  std::shared_ptr<http::Conn> conn_;
  std::function<void(bool)> done_;
  std::array<char, 512> readBuf_{};
  std::string events_;
  SteadyClock::time_point nextCheck_;
  SteadyClock::time_point drainEnd_{};
  // gone_ means the client went away, ended_ that done_ was called, finished_ that the job was
  // found no longer active, and closing_ that the close event is in events_, so the next write is
  // the last.
  bool gone_ = false;
  bool ended_ = false;
  bool finished_ = false;
  bool closing_ = false;
};

bool safeHeaderText(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// Like the download, this resolves the job before the permission, but the correlation step comes
// first, so that Handle can log through correlation_.
class tailEndpoint final : public RawInvoker, protected JobTarget {
 public:
  tailEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker,
               std::shared_ptr<job::Manager> jobManager, TailTimings timings)
      : JobTarget(std::move(store), std::move(checker), std::move(jobManager)), timings_(timings) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(stepCorrelation(ctx));
    HY_TRY(stepUser(ctx));
    return resolveJobBeforePermission(ctx);
  }
  Status Authorize() override { return stepPermission(); }
  void Handle(RouterContext& rc) override {
    // A job that has ended gets no stream. A browser's EventSource does not reconnect after a 204,
    // so the client stops asking.
    if (job_.Status != store::JobStatus::JobStatusActive) {
      rc.Writer->WriteHeader(204);
      return;
    }
    auto files = jobManager_->GetAppJobFiles(app_.Id, job_.Key.String());
    if (files) {
      // Only lines written after the request are sent.
      for (const auto& f : {files->Stdout, files->Stderr}) {
        if (auto at = f->Seek(0, SEEK_END); !at) {
          files = std::unexpected(at.error());
          break;
        }
      }
    }
    if (!files) {
      correlation_.CorrelationIDLogger->Errorf("Unable to open the output of job %s: %v", job_.Key.String(),
                                               files.error());
      rc.ReplyError(files.error());
      return;
    }
    util::Header& h = rc.Writer->Header();
    h.Set("Content-Type", "text/event-stream");
    h.Set("Connection", "keep-alive");
    h.Set("Transfer-Encoding", "chunked");
    // The session writes straight to the connection, so status line and headers must be put
    // together here. Headers set earlier on the writer are carried along, and one with a line
    // break in its name or value is left out.
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (const auto& [name, values] : h) {
      for (const std::string& v : values) {
        if (safeHeaderText(name) && safeHeaderText(v)) head.append(name).append(": ").append(v).append("\r\n");
      }
    }
    head += "\r\n";
    std::shared_ptr<http::TakeOverReport> report;
    // The report is optional. Without one the pointer stays null, and the session checks it before
    // each use.
    if (const auto* rep = rc.Ctx.Value(http::kTakeOverReport)) report = *rep;
    auto session = std::make_shared<tailSession>(store_, jobManager_, job_, std::move(*files), timings_,
                                                 std::move(head), std::move(report));
    rc.Writer->TakeOver([session](std::shared_ptr<http::Conn> conn, std::function<void(bool)> done) {
      session->Start(std::move(conn), std::move(done));
    });
  }

 private:
  TailTimings timings_;
};

}  // namespace

LayeredEndpointFactory NewLogFactory(std::shared_ptr<store::Store> store,
                                     std::shared_ptr<permissions::PermissionChecker> checker,
                                     std::shared_ptr<job::Manager> jobManager) {
  return JobEndpointFactory<logEndpoint, LayeredEndpoint>(std::move(store), std::move(checker), std::move(jobManager));
}

// Built as a raw invoker, unlike the log endpoint, because the handler writes to the response
// itself instead of returning an ApiResult.
RawInvokerFactory NewDownloadFactory(std::shared_ptr<store::Store> store,
                                     std::shared_ptr<permissions::PermissionChecker> checker,
                                     std::shared_ptr<job::Manager> jobManager) {
  return JobEndpointFactory<downloadEndpoint, RawInvoker>(std::move(store), std::move(checker), std::move(jobManager));
}

// timings sets the pause between polls, the interval between job checks and how long output is
// still read after the job has ended.
RawInvokerFactory NewTailFactory(std::shared_ptr<store::Store> store,
                                 std::shared_ptr<permissions::PermissionChecker> checker,
                                 std::shared_ptr<job::Manager> jobManager, TailTimings timings) {
  return JobEndpointFactory<tailEndpoint, RawInvoker>(std::move(store), std::move(checker), std::move(jobManager),
                                                      timings);
}

}  // namespace halyard::api::jobs::v1
