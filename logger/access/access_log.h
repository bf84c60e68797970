// The HTTP access log: one line per request, in the Common or Combined Log
// Format or as a JSON object, written to the destination of the access-log
// settings. The HTTP layer builds an AccessLogger once when its listeners
// start and calls Log once per finished request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/errors.h"
#include "util/io.h"
#include "zqlog/output.h"

namespace halyard::logger::access {

// "COMMON", "COMBINED" or "JSON"; any other value (empty included) writes
// Common lines.
class AccessLogFormat {
 public:
  AccessLogFormat() = default;
  AccessLogFormat(std::string text) : text_(std::move(text)) {}  // NOLINT
  AccessLogFormat(const char* text) : text_(text) {}             // NOLINT

  const std::string& String() const { return text_; }
  // Accepts the three formats in any case and stores the upper-case form.
  [[nodiscard]] Status UnmarshalText(std::string_view text);

  friend bool operator==(const AccessLogFormat&, const AccessLogFormat&) = default;

 private:
  std::string text_;
};

inline constexpr std::string_view AccessLogFormatCommon = "COMMON";
inline constexpr std::string_view AccessLogFormatCombined = "COMBINED";
inline constexpr std::string_view AccessLogFormatJSON = "JSON";

// What the HTTP layer knows of one request once it has been answered.
struct RequestValues {
  std::string RemoteAddr;  // "10.1.2.3:51000"
  std::string URLUser;     // user name of the URL's user information
  std::chrono::system_clock::time_point Time;  // arrival
  std::string Method;
  std::string RequestURI;  // as received on the request line
  std::string URL;         // path and query, taken before the handler ran
  std::string Proto;       // "HTTP/1.1"
  int ProtoMajor = 1;
  std::string Host;        // authority; the target of an HTTP/2 CONNECT
  int StatusCode = 200;
  int64_t Size = 0;        // response body bytes written
  std::string Referer;
  std::string UserAgent;
};

// Writes request lines to the access-log writer in batches: a line waits
// at most a second (or until kBatchBytes have gathered) and goes out with
// the lines beside it in one write, whole. A disabled logger writes
// nothing; the HTTP layer then serves its handler unwrapped.
class AccessLogger {
 public:
  // Appends one whole line, newline included.
  using LineBuilder = void (*)(std::string& line, const RequestValues&);
  static constexpr size_t kBatchBytes = 64 << 10;

  AccessLogger() = default;
  AccessLogger(std::shared_ptr<io::Writer> writer, LineBuilder build);
  // Writes what is pending.
  ~AccessLogger();
  AccessLogger(const AccessLogger&) = delete;
  AccessLogger& operator=(const AccessLogger&) = delete;

  bool Enabled() const { return batch_ != nullptr; }
  // Whether its lines show RequestValues::URL, which Common and Combined
  // lines read only for a request without a target; and Referer and
  // UserAgent, which only Combined lines show. The fields a line does not
  // show need not be filled.
  bool ShowsURL() const;
  bool ShowsRefererAndUserAgent() const;
  // Queues the request's line; a failed write is ignored so that the
  // request is unaffected. Safe from many threads.
  void Log(const RequestValues& values) const;
  // Writes the pending lines now (at shutdown, and in tests).
  void Flush() const;

 private:
  struct batch;
  std::shared_ptr<batch> batch_;
  LineBuilder build_ = nullptr;
};

class accessLogHelper {
 public:
  accessLogHelper(std::shared_ptr<zqlog::OutputBuilder> builder, zqlog::LogOutputType type, AccessLogFormat format,
                  std::string filePath)
      : outputBuilder_(std::move(builder)),
        outputType_(std::move(type)),
        outputFormat_(std::move(format)),
        outputFilePath_(std::move(filePath)) {}

  // Builds the writer and says where the log goes. Disabled (with a
  // warning) for FILE without a path; fails with the builder's error when
  // the destination cannot be opened.
  [[nodiscard]] Result<std::shared_ptr<const AccessLogger>> ConfigureAccessLog() const;

  const zqlog::LogOutputType& OutputType() const { return outputType_; }
  const AccessLogFormat& OutputFormat() const { return outputFormat_; }
  const std::string& OutputFilePath() const { return outputFilePath_; }

 private:
  std::shared_ptr<zqlog::OutputBuilder> outputBuilder_;
  zqlog::LogOutputType outputType_;
  AccessLogFormat outputFormat_;
  std::string outputFilePath_;
};

// output is a kind (stdout, stderr, file; any case) or else a file path
// taken unchanged; an empty output is FILE with no path (disabled).
accessLogHelper NewAccessLogHelper(std::string_view output, AccessLogFormat outputFormat,
                                   std::shared_ptr<zqlog::OutputBuilder> outputBuilder);

}  // namespace halyard::logger::access
