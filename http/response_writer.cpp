/*
 * Holds the key for take-over reports and the default SendFile and SendReader, which copy a body
 * through Write in pieces of up to 64 KiB before they return.
 */
#include "http/response_writer.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace halyard::http {

const ContextKey<std::shared_ptr<TakeOverReport>> kTakeOverReport;

void ResponseWriter::SendFile(std::shared_ptr<void> keep, int fd, std::vector<FilePart> parts) {
  std::vector<char> buf(64 << 10);
  for (const FilePart& p : parts) {
    if (!p.text.empty() && !Write(p.text)) return;
    int64_t pos = p.offset;
    int64_t left = p.length;
    while (left > 0) {
      ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))),
                          static_cast<off_t>(pos));
      // An interrupted pread has moved neither pos nor left, so the same piece is asked for again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
      pos += n;
      left -= n;
    }
  }
  (void)keep;
}

void ResponseWriter::SendReader(std::shared_ptr<io::Reader> reader, int64_t length) {
  std::vector<char> buf(64 << 10);
  int64_t left = length;
  while (length < 0 || left > 0) {
    size_t want = length < 0 ? buf.size() : static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    io::IOResult r = reader->Read(std::span<char>(buf.data(), want));
    // Bytes that arrive together with an error are written before the error ends the copy.
    if (r.n > 0 && !Write(std::string_view(buf.data(), r.n))) return;
    left -= static_cast<int64_t>(r.n);
    // This is also the normal end of a body of unknown length.
    if (r.err) return;
  }
}

}  // namespace halyard::http
