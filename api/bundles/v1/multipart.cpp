/*
 * Cuts a multipart/form-data stream into values and files as it arrives. ParseMultipartForm takes
 * the boundary from the content type and runs one parser over the body. The parser searches a
 * sliding buffer for delimiters and hands the bytes between them to emit, which stores them in the
 * MultipartForm. Values and files share one memory budget, and a file that no longer fits moves to
 * a temporary file. The form owns the descriptors of such files until it is destroyed, and
 * OpenFile gives out readers over either kind of storage.
 */
#include "api/bundles/v1/multipart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "util/fd_reader.h"
#include "util/file_info.h"
#include "util/fmt.h"

namespace halyard::api::bundles::v1 {
namespace {

constexpr std::size_t kMaxHeaderBytes = 16 << 10;

// An in-memory reader over a copy of the file's bytes.
class memoryReader final : public io::Reader {
 public:
  // Keeps a reference to data, so the string, and the form that owns it, must outlive the reader
  // and stay unchanged.
  explicit memoryReader(const std::string& data) : data_(data) {}
  io::IOResult Read(std::span<char> buf) override {
    if (off_ >= data_.size()) return {0, io::ErrEOF};
    const std::size_t n = std::min(buf.size(), data_.size() - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }

 private:
  const std::string& data_;
  std::size_t off_ = 0;
};

// The value of a parameter of a header such as
// `form-data; name="archive"; filename="b.tar.gz"`.
std::optional<std::string> headerParam(std::string_view header, std::string_view param) {
  std::size_t pos = 0;
  while ((pos = header.find(';', pos)) != std::string_view::npos) {
    pos++;
    while (pos < header.size() && header[pos] == ' ') pos++;
    // The match has to start right after the ';' and its spaces, so a search for name does not hit
    // the tail of filename=.
    if (header.substr(pos, param.size() + 1) != std::string(param) + "=") continue;
    pos += param.size() + 1;
    if (pos < header.size() && header[pos] == '"') {
      std::string out;
      for (pos++; pos < header.size() && header[pos] != '"'; pos++) {
        // The backslash is dropped and the character after it is kept, so an escaped quote does
        // not end the value.
        if (header[pos] == '\\' && pos + 1 < header.size()) pos++;
        out += header[pos];
      }
      return out;
    }
    const std::size_t end = header.find(';', pos);
    return std::string(header.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
  }
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class parser {
 public:
  parser(io::Reader& body, std::string boundary, const std::string& tempDir, int64_t memoryBound,
         int64_t maxFileBytes, const Error& tooLarge)
      : body_(body),
        delimiter_("\r\n--" + boundary),
        tempDir_(tempDir),
        memoryBound_(memoryBound),
        maxFileBytes_(maxFileBytes),
        tooLarge_(tooLarge) {}

  // Skips whatever precedes the first delimiter, then looks at the two bytes after each delimiter:
  // "--" ends the form, CRLF opens another part. What follows the closing delimiter is not parsed.
  Status Parse(MultipartForm& form) {
    // The first delimiter may open the body without the CRLF before it.
    buf_ = "\r\n";
    HY_TRY(fillUntil(delimiter_.size() + 2));
    std::size_t at = buf_.find(delimiter_);
    while (at == std::string::npos) {
      if (eof_) return Unexpected(errors::New("multipart: NextPart: EOF"));
      // The tail is kept because a delimiter may be split between two reads.
      buf_.erase(0, buf_.size() > delimiter_.size() ? buf_.size() - delimiter_.size() : 0);
      HY_TRY(more());
      at = buf_.find(delimiter_);
    }
    buf_.erase(0, at + delimiter_.size());
    for (;;) {
      HY_TRY(fillUntil(2));
      if (buf_.compare(0, 2, "--") == 0) return Ok();
      if (buf_.compare(0, 2, "\r\n") != 0) return Unexpected(errors::New("multipart: boundary not followed by CRLF"));
      buf_.erase(0, 2);
      HY_TRY(part(form));
    }
  }

 private:
  // Appends one read of up to 64 KiB to buf_. The bytes are taken before the error is looked at,
  // since the last data may come together with EOF. EOF itself only sets eof_; the next call
  // fails, which is how a body that breaks off inside a part is reported.
  Status more() {
    if (eof_) return Unexpected(errors::New("multipart: unexpected EOF"));
    std::array<char, 64 * 1024> chunk;
    io::IOResult r = body_.Read(std::span<char>(chunk.data(), chunk.size()));
    buf_.append(chunk.data(), r.n);
    if (r.err) {
      if (!errors::Is(*r.err, io::ErrEOF)) return Unexpected(*r.err);
      eof_ = true;
    }
    return Ok();
  }
  Status fillUntil(std::size_t n) {
    while (buf_.size() < n) HY_TRY(more());
    return Ok();
  }

  // Expects buf_ to start at the part's first header and leaves it just behind the delimiter that
  // ends the part, where Parse goes on. A filename parameter makes the part a file, otherwise it
  // is a value; without a Content-Disposition header it becomes a value under the empty name.
  Status part(MultipartForm& form) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (buf_.size() > kMaxHeaderBytes) return Unexpected(errors::New("multipart: part headers too long"));
      HY_TRY(more());
    }
    std::string name;
    std::optional<std::string> filename;
    std::string_view headers = std::string_view(buf_).substr(0, end);
    while (!headers.empty()) {
      const std::size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (lower(line.substr(0, colon)) != "content-disposition") continue;
      std::string_view value = line.substr(colon + 1);
      name = headerParam(value, "name").value_or("");
      filename = headerParam(value, "filename");
    }
    // headers points into buf_ and must not be used after this erase; name and filename are
    // copies.
    buf_.erase(0, end + 4);

    MultipartForm::File* file = nullptr;
    std::string* value = nullptr;
    if (filename) {
      // Only the first file of a name is kept.
      if (!form.files_.count(name)) file = &form.files_[name];
    } else {
      value = &form.Values[name].emplace_back();
    }
    for (;;) {
      const std::size_t at = buf_.find(delimiter_);
      // Without a delimiter in sight, the last delimiter_.size() bytes are held back, as they may
      // be the start of one. With boundary "abc" the delimiter has 7 bytes, so of 100 buffered
      // bytes 93 are emitted and 7 wait for the next read.
      const std::size_t take =
          at != std::string::npos ? at : (buf_.size() > delimiter_.size() ? buf_.size() - delimiter_.size() : 0);
      if (take > 0) {
        HY_TRY(emit(std::string_view(buf_).substr(0, take), file, value));
        buf_.erase(0, take);
      }
      if (at != std::string::npos) {
        buf_.erase(0, delimiter_.size());
        return Ok();
      }
      HY_TRY(more());
    }
  }

  Status emit(std::string_view data, MultipartForm::File* file, std::string* value) {
    if (value != nullptr) {
      // Values cannot spill, so one that passes what is left of the shared budget fails the form.
      if (static_cast<int64_t>(data.size()) > memoryBound_ - inMemory_) {
        return Unexpected(errors::New("multipart: message too large"));
      }
      inMemory_ += static_cast<int64_t>(data.size());
      value->append(data);
      return Ok();
    }
    // A repeated file name: its bytes are read past, neither stored nor counted.
    if (file == nullptr) return Ok();
    if (maxFileBytes_ > 0 && static_cast<int64_t>(data.size()) > maxFileBytes_ - file->size) {
      return Unexpected(tooLarge_);
    }
    file->size += static_cast<int64_t>(data.size());
    if (file->spillFd < 0 && static_cast<int64_t>(data.size()) <= memoryBound_ - inMemory_) {
      inMemory_ += static_cast<int64_t>(data.size());
      file->memory.append(data);
      return Ok();
    }
    // First piece that does not fit: what memory holds is written out before the new piece, to
    // keep the order. With a bound of 100, 80 bytes held by this file alone and a piece of 30, the
    // 80 go to the file, inMemory_ drops to 0 and the 30 follow. Later pieces go straight to the
    // descriptor.
    if (file->spillFd < 0) {
      std::string tmpl = tempDir_ + "/multipart-XXXXXX";
      const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
      if (fd < 0) return Unexpected(util::NewPathError("create", tmpl, errno));
      // Nameless from the start: a killed server leaves nothing behind.
      ::unlink(tmpl.c_str());
      // Handed to the form before the first write, so that its destructor closes the descriptor if
      // a write fails.
      file->spillFd = fd;
      file->spillPath = tmpl;
      inMemory_ -= static_cast<int64_t>(file->memory.size());
      HY_TRY(writeAll(fd, file->memory, tmpl));
      std::string().swap(file->memory);
    }
    return writeAll(file->spillFd, data, file->spillPath);
  }

  static Status writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
      // A write may take only part of the data; the loop goes on with the rest and retries after a
      // signal.
      const ssize_t w = ::write(fd, data.data(), data.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return Unexpected(util::NewPathError("write", path, errno));
      }
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return Ok();
  }

  io::Reader& body_;
  std::string delimiter_;
  const std::string& tempDir_;
  int64_t memoryBound_;
  int64_t maxFileBytes_;
  const Error& tooLarge_;
  std::string buf_;
  bool eof_ = false;
  // Bytes of values plus files still in memory; spilling a file gives its share back.
  int64_t inMemory_ = 0;
};

}  // namespace

// The spill files have no name left, so closing the descriptors is what frees their space, once
// readers from OpenFile have closed theirs too.
MultipartForm::~MultipartForm() {
  for (auto& [name, f] : files_) {
    if (f.spillFd >= 0) ::close(f.spillFd);
  }
}

Result<std::shared_ptr<io::Reader>> MultipartForm::OpenFile(const std::string& name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return Unexpected(errors::New("http: no such file"));
  if (it->second.spillPath.empty()) return std::shared_ptr<io::Reader>(std::make_shared<memoryReader>(it->second.memory));
  // The file has no name any more: a reader of its own, at its start.
  const int fd = ::open(("/proc/self/fd/" + std::to_string(it->second.spillFd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(util::NewPathError("open", it->second.spillPath, errno));
  return std::shared_ptr<io::Reader>(util::NewFdReader(fd, it->second.spillPath));
}

Result<std::unique_ptr<MultipartForm>> ParseMultipartForm(io::Reader& body, std::string_view contentType,
                                                         const std::string& tempDir, int64_t memoryBound,
                                                         int64_t maxFileBytes, const Error& tooLarge) {
  auto boundary = headerParam(contentType, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) {
    return Unexpected(errors::New("no multipart boundary param in Content-Type"));
  }
  auto form = std::make_unique<MultipartForm>();
  parser p(body, *boundary, tempDir, memoryBound, maxFileBytes, tooLarge);
  // On failure the half-filled form is destroyed here, and its spill files are closed with it.
  HY_TRY(p.Parse(*form));
  return form;
}

}  // namespace halyard::api::bundles::v1
