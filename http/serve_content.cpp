/*
 * Answers a request for a file by settling status and header first and handing over the body last.
 * ServeContent checks the preconditions, drops the Range value when If-Range fails, picks a
 * content type, measures the file by seeking to its end and turns the ranges into a list of parts.
 * The list goes to SendFile when the file has a descriptor, else to SendReader through
 * partsReader, which seeks and reads the same file later. The tag checks read the Etag from the
 * response header, so the caller must set it before the call.
 */
#include "http/serve_content.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "http/status.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/mime_sniff.h"
#include "util/random.h"
#include "util/timefmt.h"

namespace halyard::http {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// None means that the header is absent or does not apply, which leaves the decision to the next
// check; True and False come from a check that did apply.
enum class Cond { None, True, False };

std::string_view trim(std::string_view s) { return util::TrimASCIISpace(s); }

bool isZeroTime(TimePoint t) { return t.time_since_epoch().count() == 0; }

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for a negative char, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first entity tag at the start of s and what follows it; an empty tag
// when s does not start with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // start is the index where the opening quote must be, after the prefix of a weak tag.
  size_t start = s.starts_with("W/") ? 2 : 0;
  // The subtraction can't wrap: start is 2 only when s holds at least those two bytes.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A space or a control character between the quotes makes the tag malformed, while bytes from
    // 0x80 up are let through.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80) continue;
    // The tag keeps its prefix and both quotes: W/"a", "b" is split into W/"a" and the rest , "b".
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

// The test for a leading quote turns weak tags away even when both sides are the same: W/"v1" does
// not match W/"v1" here.
bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

// The weak prefix is taken off either side before comparing, so W/"v1" and "v1" match.
bool weakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags; match decides for a tag, star for "*".
Cond etagList(std::string_view list, Cond star, Cond matched, Cond none, const std::string& etag, bool strong) {
  for (;;) {
    list = trim(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return star;
    auto [tag, rest] = scanETag(list);
    // A malformed tag ends the walk: what follows it is not looked at, and the answer is none,
    // since an earlier match would have returned already.
    if (tag.empty()) break;
    if (strong ? strongMatch(tag, etag) : weakMatch(tag, etag)) return matched;
    list = rest;
  }
  return none;
}

// A missing header and a date that does not parse both give nullopt, so the callers treat a
// malformed date as if it had not been sent.
std::optional<TimePoint> headerTime(const Request& r, std::string_view name) {
  std::string v = r.Header.Get(name);
  if (v.empty()) return std::nullopt;
  auto t = util::ParseHTTPTime(v);
  if (!t) return std::nullopt;
  return *t;
}

// HTTP dates carry whole seconds. A file changed at 14:07:09.5 is sent with 14:07:09, and without
// the rounding it would look newer than its own Last-Modified when that date comes back.
TimePoint truncateSeconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

bool getOrHead(const Request& r) { return r.Method == "GET" || r.Method == "HEAD"; }

// The comparison is strong. With no Etag in the response header a listed tag can't match, and only
// a star passes.
Cond checkIfMatch(ResponseWriter& w, const Request& r) {
  std::string im = r.Header.Get("If-Match");
  if (im.empty()) return Cond::None;
  return etagList(im, Cond::True, Cond::True, Cond::False, w.Header().Get("Etag"), true);
}

Cond checkIfUnmodifiedSince(const Request& r, TimePoint modtime) {
  if (isZeroTime(modtime)) return Cond::None;
  auto t = headerTime(r, "If-Unmodified-Since");
  if (!t) return Cond::None;
  return truncateSeconds(modtime) <= *t ? Cond::True : Cond::False;
}

// The outcomes are the reverse of checkIfMatch: a matching tag or a star gives False, which
// ServeContent turns into a 304 or a 412. The comparison is weak, so a weak tag is enough here.
Cond checkIfNoneMatch(ResponseWriter& w, const Request& r) {
  std::string inm = r.Header.Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  return etagList(inm, Cond::False, Cond::False, Cond::True, w.Header().Get("Etag"), false);
}

// Equal times count as not modified: with both at 14:07:09 the result is False, which leads to a
// 304.
Cond checkIfModifiedSince(const Request& r, TimePoint modtime) {
  if (!getOrHead(r) || isZeroTime(modtime)) return Cond::None;
  auto t = headerTime(r, "If-Modified-Since");
  if (!t) return Cond::None;
  return truncateSeconds(modtime) <= *t ? Cond::False : Cond::True;
}

// False means that the client's part belongs to another version, so it must get the whole file;
// None leaves the Range value in force. A weak tag gives False, since parts of two versions must
// not be joined.
Cond checkIfRange(ResponseWriter& w, const Request& r, TimePoint modtime) {
  if (!getOrHead(r)) return Cond::None;
  std::string ir = r.Header.Get("If-Range");
  if (ir.empty()) return Cond::None;
  auto [tag, rest] = scanETag(ir);
  if (!tag.empty()) return strongMatch(tag, w.Header().Get("Etag")) ? Cond::True : Cond::False;
  // Otherwise the value is a date, which must be the modification time to
  // the second.
  if (isZeroTime(modtime)) return Cond::False;
  auto t = util::ParseHTTPTime(ir);
  if (!t) return Cond::False;
  return truncateSeconds(*t) == truncateSeconds(modtime) ? Cond::True : Cond::False;
}

void writeNotModified(ResponseWriter& w) {
  util::Header& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // Without an Etag the date stays, as the one validator this code can still give the client.
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// A span of the file in bytes. parseRange keeps start + length within the size, so a part does not
// ask for bytes past the end.
struct Range {
  int64_t start = 0;
  int64_t length = 0;
  std::string contentRange(int64_t size) const {
    // The last position is inclusive, hence the minus one: start 2 and length 4 of 26 bytes give
    // "bytes 2-5/26".
    return Sprintf("bytes %d-%d/%d", start, start + length - 1, size);
  }
};

// ServeContent tells the two refusals apart by comparing the message with kNoOverlap, so these
// texts steer the reply as well as fill its body.
const char* const kInvalidRange = "invalid range";
const char* const kNoOverlap = "invalid range: failed to overlap";

// Only digits are let through: from_chars alone would accept a minus sign and stop quietly at
// trailing letters. A number too large for int64_t gives nullopt, which makes the whole header
// invalid.
std::optional<int64_t> parseCount(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// The ranges of a "Range" value for a body of size bytes, or why none can
// be served: kInvalidRange or kNoOverlap.
Result<std::vector<Range>> parseRange(std::string_view s, int64_t size) {
  std::vector<Range> ranges;
  // No ranges is a success, not an error: the caller then sends the whole file.
  if (s.empty()) return ranges;
  constexpr std::string_view prefix = "bytes=";
  if (!s.starts_with(prefix)) return Unexpected(errors::New(kInvalidRange));
  s.remove_prefix(prefix.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = trim(s.substr(0, comma));
    // Empty items are skipped, so "bytes= 1-1 , " holds one range.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return Unexpected(errors::New(kInvalidRange));
      std::string_view first = trim(ra.substr(0, dash));
      std::string_view last = trim(ra.substr(dash + 1));
      Range r;
      bool keep = true;
      if (first.empty()) {
        // "-N": the last N bytes.
        auto n = parseCount(last);
        if (!n) return Unexpected(errors::New(kInvalidRange));
        // A suffix longer than the file is cut to it: of 26 bytes, "-3" gives start 23 and length
        // 3, and "-100" gives start 0 and length 26.
        r.start = size - std::min(*n, size);
        r.length = size - r.start;
      } else {
        auto from = parseCount(first);
        if (!from) return Unexpected(errors::New(kInvalidRange));
        // A start past the last byte drops this range alone. The request is refused for it only if
        // no other range is left at the end.
        if (*from >= size) {
          noOverlap = true;
          keep = false;
        } else {
          r.start = *from;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto to = parseCount(last);
            if (!to || r.start > *to) return Unexpected(errors::New(kInvalidRange));
            // The end is inclusive and cut to the last byte: "24-100" of 26 bytes gives min(100,
            // 25) - 24 + 1 = 2.
            r.length = std::min(*to, size - 1) - r.start + 1;
          }
        }
      }
      if (keep) ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && ranges.empty()) return Unexpected(errors::New(kNoOverlap));
  return ranges;
}

// The parts of a file without a descriptor, read in turn through Seek and
// Read on the pool thread that pulls the body.
class partsReader final : public io::Reader {
 public:
  partsReader(std::shared_ptr<util::File> file, std::vector<FilePart> parts)
      : file_(std::move(file)), parts_(std::move(parts)) {}

  // Works through the parts in order, and through each part's text before its file bytes. Text and
  // length are used up on the way, so the reader can be run only once.
  io::IOResult Read(std::span<char> buf) override {
    while (i_ < parts_.size()) {
      FilePart& p = parts_[i_];
      if (!p.text.empty()) {
        size_t n = std::min(buf.size(), p.text.size());
        std::copy_n(p.text.data(), n, buf.data());
        p.text.erase(0, n);
        return {n, std::nullopt};
      }
      if (p.length == 0) {
        i_++;
        // The next part has an offset of its own and needs its own Seek.
        seeked_ = false;
        continue;
      }
      // One Seek serves the whole part: later reads go on from the file's own position, which
      // nobody else may move meanwhile.
      if (!seeked_) {
        auto pos = file_->Seek(p.offset, SEEK_SET);
        if (!pos) return {0, pos.error()};
        seeked_ = true;
      }
      // The cap keeps a read from running past the range into bytes that were not asked for.
      size_t want = static_cast<size_t>(std::min<int64_t>(p.length, static_cast<int64_t>(buf.size())));
      io::IOResult r = file_->Read(buf.subspan(0, want));
      p.length -= static_cast<int64_t>(r.n);
      if (r.n > 0) return {r.n, std::nullopt};
      // The file has become shorter than it was when its length was announced. io::ErrEOF would
      // mark the body as complete, so another error takes its place.
      if (r.err && errors::Is(*r.err, io::ErrEOF)) return {0, errors::New("unexpected EOF")};
      if (r.err) return r;
    }
    return {0, io::ErrEOF};
  }

 private:
  std::shared_ptr<util::File> file_;
  std::vector<FilePart> parts_;
  size_t i_ = 0;
  bool seeked_ = false;
};

// The first bytes of content for sniffing; the read position is left
// wherever it ends.
Result<std::string> sniffSample(util::File& content) {
  HY_TRY(content.Seek(0, SEEK_SET));
  std::string buf(512, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    io::IOResult r = content.Read(std::span<char>(buf.data() + got, buf.size() - got));
    got += r.n;
    if (r.err) {
      if (errors::Is(*r.err, io::ErrEOF)) break;
      return Unexpected(*r.err);
    }
    // A read that gives neither bytes nor an error ends the sample, or the loop could spin for
    // ever.
    if (r.n == 0) break;
  }
  // A short file gives a short sample, without the zero bytes the buffer was filled with.
  buf.resize(got);
  return buf;
}

// Together with std::equal_to<>, is_transparent lets find take a string_view, so a lookup builds
// no string.
struct extensionHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using typeTable = std::unordered_map<std::string, std::string, extensionHash, std::equal_to<>>;

typeTable loadMimeTypes() {
  // Go's standard table first: the system's file never overrides these.
  typeTable types = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // If the file can't be opened, getline fails at once and the built-in table stands alone.
  std::ifstream in("/etc/mime.types");
  std::string line;
  // A line is a type followed by its extensions. emplace leaves an existing entry as it is, so the
  // first mention of an extension wins; a type without extensions adds nothing.
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    std::string value = type;
    if (type.starts_with("text/")) value += "; charset=utf-8";
    while (words >> ext) types.emplace("." + lower(ext), value);
  }
  return types;
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  // Loaded by the first call and only read afterwards. The language makes threads that arrive
  // together wait for the one load, so no lock is needed.
  static const typeTable types = loadMimeTypes();
  // Every answer with a file asks: a short extension is lowered on the
  // stack, without the locale.
  char buf[32];
  // Anything over 32 bytes would overrun buf, so it is lowered into a string of its own.
  if (ext.size() > sizeof buf) {
    auto it = types.find(lower(ext));
    return it == types.end() ? "" : it->second;
  }
  for (size_t i = 0; i < ext.size(); i++) {
    const char c = ext[i];
    buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  auto it = types.find(std::string_view(buf, ext.size()));
  return it == types.end() ? "" : it->second;
}

std::string FormatHTTPTime(TimePoint t) {
  // The layout shows whole seconds, and a file served again has the same
  // modification time: the text of the last second asked for is kept by
  // each thread, since the general formatter costs a microsecond.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // Empty until the thread's first call. An empty optional is unequal to every time, so that call
  // formats its text even for the epoch.
  thread_local std::optional<std::chrono::sys_seconds> lastFormatted;
  thread_local std::string lastText;
  if (secs != lastFormatted) {
    lastText = util::FormatTime(t, "Mon, 02 Jan 2006 15:04:05 GMT", true);
    lastFormatted = secs;
  }
  return lastText;
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, TimePoint modtime,
                  std::shared_ptr<util::File> content) {
  util::Header& h = w.Header();
  if (!isZeroTime(modtime)) h.Set("Last-Modified", FormatHTTPTime(modtime));

  Cond ch = checkIfMatch(w, r);
  // An If-Match that is present decides alone, even when it passes: the date is consulted only
  // when there is none.
  if (ch == Cond::None) ch = checkIfUnmodifiedSince(r, modtime);
  if (ch == Cond::False) {
    w.WriteHeader(412);
    return;
  }
  // If-None-Match takes the place of If-Modified-Since in the same way: when no tag matches, the
  // file is sent even if the date alone would have given a 304.
  switch (checkIfNoneMatch(w, r)) {
    case Cond::False:
      if (getOrHead(r)) {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return;
    case Cond::None:
      if (checkIfModifiedSince(r, modtime) == Cond::False) {
        writeNotModified(w);
        return;
      }
      break;
    case Cond::True:
      break;
  }
  std::string rangeHeader = r.Header.Get("Range");
  if (!rangeHeader.empty() && checkIfRange(w, r, modtime) == Cond::False) rangeHeader.clear();

  if (!h.Has("Content-Type")) {
    std::string ctype;
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    // A dot before the last slash belongs to a directory: "v1.2/notes" has no extension, so its
    // content is sniffed.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
      ctype = TypeByExtension(name.substr(dot));
    }
    if (ctype.empty()) {
      auto sample = sniffSample(*content);
      if (!sample) {
        ReplyError(w, "seeker can't seek", 500);
        return;
      }
      ctype = util::DetectContentType(*sample);
    }
    h.Set("Content-Type", std::move(ctype));
  }

  // Sniffing may have moved the read position, which does no harm: the seek to the end ignores it,
  // and the parts carry offsets of their own.
  auto end = content->Seek(0, SEEK_END);
  if (!end) {
    ReplyError(w, "seeker can't seek", 500);
    return;
  }
  const int64_t size = *end;
  auto ranges = parseRange(rangeHeader, size);
  if (!ranges) {
    if (ranges.error().Message() == kNoOverlap) h.Set("Content-Range", Sprintf("bytes */%d", size));
    ReplyError(w, ranges.error().Message(), 416);
    return;
  }
  // Overlapping ranges count in full: "bytes=0-,0-" of 26 bytes adds up to 52, so the ranges are
  // dropped and the file goes out whole with a 200.
  int64_t sum = 0;
  for (const Range& ra : *ranges) sum += ra.length;
  // More bytes than the file holds is an attack or a confused client: the
  // ranges are ignored.
  if (sum > size) ranges->clear();

  int code = 200;
  std::vector<FilePart> parts;
  if (ranges->size() == 1) {
    const Range& ra = ranges->front();
    code = 206;
    h.Set("Content-Range", ra.contentRange(size));
    parts.push_back({"", ra.start, ra.length});
  } else if (ranges->size() > 1) {
    code = 206;
    // Copied now, since the header's type is replaced by the multipart one below while each part
    // still states the file's own.
    const std::string ctype = h.Get("Content-Type");
    auto random = util::CryptoRandomBytes(30);
    // The boundary must not occur in the file's bytes, which 60 random characters make practically
    // certain.
    std::string boundary = random ? util::HexEncode(*random) : util::RandomString(60);
    bool first = true;
    for (const Range& ra : *ranges) {
      // The line break before a later boundary ends the bytes of the part before it; the first
      // boundary has nothing to end.
      std::string head = first ? "--" + boundary + "\r\n" : "\r\n--" + boundary + "\r\n";
      head += "Content-Range: " + ra.contentRange(size) + "\r\nContent-Type: " + ctype + "\r\n\r\n";
      parts.push_back({std::move(head), ra.start, ra.length});
      first = false;
    }
    parts.push_back({"\r\n--" + boundary + "--\r\n", 0, 0});
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  } else {
    parts.push_back({"", 0, size});
  }
  // The boundaries and part headers are body bytes too, so they count towards the length.
  int64_t total = 0;
  for (const FilePart& p : parts) total += static_cast<int64_t>(p.text.size()) + p.length;
  h.Set("Accept-Ranges", "bytes");
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(total));
  w.WriteHeader(code);
  // HEAD leaves only here, with the status and header that a GET would get.
  if (r.Method == "HEAD") return;
  if (int fd = content->Fd(); fd >= 0) {
    // content goes along as the keeper, so that the descriptor stays open after this call has
    // returned.
    w.SendFile(content, fd, std::move(parts));
  } else {
    w.SendReader(std::make_shared<partsReader>(content, std::move(parts)), total);
  }
}

}  // namespace halyard::http
