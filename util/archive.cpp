/*
 * Unpacks gzip-compressed tar files into a directory and writes zip archives, using libarchive.
 * Guntar opens the archive and hands the descriptor to extract, which checks the gzip header and
 * the target, then takes the entries one by one: bounds, path, writing, and at the end flattening.
 * Helpers may return plain errors; Guntar turns those into a TarError. Zip walks the source and
 * feeds a libarchive writer, whose output reaches the caller's io::Writer through zipWrite; the
 * shared ZipSink carries that writer's error back and can cut the output off.
 */
#include "util/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "util/dirtree.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/internal/retry_eintr.h"
#include "util/io_adaptors.h"

namespace halyard::util {

std::string TarError::Message() const { return Sprintf("%s: %s", message_, cause_); }

const Error ErrUnpackedSizeLimit = errors::New("unpacked size limit reached");
const Error ErrEntryLimit = errors::New("entry limit reached");

Error NewTarError(std::string message, Error cause) {
  // Copies the cause before the next line moves it: the copy is for errors::Is to find, the moved
  // one is what Cause() returns.
  std::vector<Error> causes{cause};
  return Error(std::make_shared<const TarError>(std::move(message), std::move(cause)), std::move(causes));
}

namespace {

using internal::RetryEintr;

constexpr std::string_view kOpenFailed = "Unable to open the archive";
constexpr std::string_view kNotGzip = "Unable to open the archive as gzip data";
constexpr std::string_view kBadEntries = "Unable to process archive entries";
constexpr std::string_view kOutside = "Prohibited archive path reference";
constexpr std::string_view kCloseFailed = "Unable to finalize archive processing";

struct ReadArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// An entry's name as messages show it: whole when short, else its two ends,
// so that a 6,000-byte path still names the entry in one line.
std::string shownEntryName(std::string_view name) {
  constexpr size_t kHead = 80;
  constexpr size_t kTail = 40;
  // The 3 is the length of the dots. A 123-byte name is shown whole and a 124-byte one comes out
  // as 80 + 3 + 40 = 123 bytes before quoting, so shortening never lengthens a name.
  if (name.size() <= kHead + kTail + 3) return GoQuote(name);
  return GoQuote(Sprintf("%s...%s", name.substr(0, kHead), name.substr(name.size() - kTail)));
}

// What went wrong with an entry, in words that hold no server path: the
// cause (logged) names the directory the bundle went to.
std::string entryFailure(std::string_view name, const Error& err) {
  int code = 0;
  if (const auto* p = errors::As<PathError>(err)) code = p->Errno();
  switch (code) {
    case 0:
      // The reader's failures carry no errno.
      return "its data is cut off or damaged";
    case ENAMETOOLONG: {
      // ENAMETOOLONG covers one long piece as well as a long whole, so each piece is measured. On
      // the last piece find gives npos, which min turns into the name's size. "ok/" followed by
      // 256 letters has pieces of 2 and 256 bytes, and 256 > 255 picks this message.
      for (size_t start = 0; start <= name.size();) {
        size_t end = std::min(name.find('/', start), name.size());
        if (end - start > NAME_MAX) return Sprintf("a name in its path is longer than %d bytes", NAME_MAX);
        start = end + 1;
      }
      return Sprintf("its path is longer than the %d bytes a path may have", PATH_MAX);
    }
    case ENOTDIR:
      return "a file of the archive stands where the entry needs a directory";
    case EISDIR:
      return "a directory of the archive stands where the entry's file goes";
    case ELOOP:
      return "a link stands in its path";
    default:
      return ErrnoText(code);
  }
}

// The failure of one entry, naming the entry and what is wrong with it.
Error entryError(std::string_view name, const Error& err) {
  return NewTarError(Sprintf("%s: entry %s: %s", kOpenFailed, shownEntryName(name), entryFailure(name, err)), err);
}

Error archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return errors::New(text != nullptr ? text : "unknown archive failure");
}

// The fixed part of a gzip member header (RFC 1952): magic, deflate, flags
// without reserved bits. Checked here so that plain tar files are refused
// rather than read uncompressed.
Status checkGzipHeader(int fd, const std::string& path) {
  unsigned char h[10];
  std::size_t got = 0;
  while (got < sizeof h) {
    // pread leaves the descriptor's offset at 0, where archive_read_open_fd later starts reading;
    // a plain read would take these ten bytes away from it. The loop covers reads that return less
    // than asked.
    ssize_t n = RetryEintr([&] { return ::pread(fd, h + got, sizeof h - got, static_cast<off_t>(got)); });
    if (n < 0) return Unexpected(NewPathError("read", path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return Unexpected(errors::New("EOF"));
  if (got < sizeof h) return Unexpected(errors::New("unexpected EOF"));
  if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || (h[3] & 0xe0) != 0) {
    return Unexpected(errors::New("gzip: invalid header"));
  }
  return Ok();
}

// Compares whole components as text: "/srv/out/x" is below "/srv/out" but "/srv/out-x" is not,
// because a slash must follow the prefix. "/" needs its own case, as its slash is already part of
// the prefix.
bool hasPathPrefix(const std::string& path, const std::string& prefix) {
  if (path == prefix) return true;
  if (prefix == "/") return !path.empty() && path[0] == '/';
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/';
}

// Creates path and its missing parents with perm; existing ones stay as
// they are.
Status mkdirAll(const std::string& path, mode_t perm) {
  if (auto info = Stat(path)) {
    if (info->IsDir()) return Ok();
    return Unexpected(NewPathError("mkdir", path, ENOTDIR));
  }
  // Trailing slashes go first, or the parent of "a/b/" would come out as "a/b" instead of "a".
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  // The recursion ends at an existing directory, at a relative single name, which has no slash,
  // and at "/a", whose slash is at 0.
  if (auto i = trimmed.rfind('/'); i != std::string_view::npos && i > 0) {
    HY_TRY(mkdirAll(std::string(trimmed.substr(0, i)), perm));
  }
  if (RetryEintr([&] { return ::mkdir(path.c_str(), perm); }) != 0) {
    // Saved because Lstat may change errno. A directory that turned up between the Stat above and
    // mkdir counts as success.
    const int err = errno;
    if (auto info = Lstat(path); info && info->IsDir()) return Ok();
    return Unexpected(NewPathError("mkdir", path, err));
  }
  return Ok();
}

// Writes the entry whose header was read last, since archive_read_data serves the current entry. A
// failure leaves the partial file in place.
Status extractFile(archive* a, archive_entry* entry, const std::string& path) {
  // An archive may name a file without listing its folders first.
  HY_TRY(mkdirAll(DirPath(path), 0700));
  // O_NOFOLLOW: a link already in the target is never written through.
  int fd = RetryEintr([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600); });
  if (fd < 0) {
    return Unexpected(NewPathError("open", path, errno));
  }
  std::vector<char> buf(64 * 1024);
  // Bytes handed out so far. archive_read_data fills holes between stored regions with zeros, so
  // these count too and the sum can be compared with the entry's full size below.
  int64_t written = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      Error err = archiveError(a);
      ::close(fd);
      return Unexpected(err);
    }
    for (la_ssize_t off = 0; off < n;) {
      ssize_t w = RetryEintr([&] { return ::write(fd, buf.data() + off, static_cast<std::size_t>(n - off)); });
      if (w < 0) {
        // Built before close, which may overwrite errno.
        Error err = NewPathError("write", path, errno);
        ::close(fd);
        return Unexpected(err);
      }
      off += w;
    }
    written += n;
  }
  // The reader hands out no trailing hole of a sparse entry that holds no
  // data at all; the file still gets the entry's size, holes as zeros.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > written &&
      ::ftruncate(fd, static_cast<off_t>(archive_entry_size(entry))) != 0) {
    Error err = NewPathError("truncate", path, errno);
    ::close(fd);
    return Unexpected(err);
  }
  // Some file systems report a failed write only at close, so its result counts.
  if (::close(fd) != 0) {
    return Unexpected(NewPathError("close", path, errno));
  }
  // Set last, since writing would move the modification time again. An entry without a time leaves
  // the file with the one from writing.
  if (archive_entry_mtime_is_set(entry)) {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = archive_entry_mtime(entry);
    times[1].tv_nsec = archive_entry_mtime_nsec(entry);
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      return Unexpected(NewPathError("chtimes", path, errno));
    }
  }
  return Ok();
}

// While the target holds exactly one entry and it is a directory, moves
// that directory's entries up and removes it.
Status fixupSingleDirectory(const std::string& target) {
  for (;;) {
    // Each round lifts the contents one level: for "a/b/c/file" the target holds a, then b, then
    // c, then the file, which ends the loop, as an empty target does. What stood in the target
    // before the extraction counts as well.
    HY_TRY_ASSIGN(auto entries, ReadDir(target));
    if (entries.size() != 1 || !entries[0].IsDir()) {
      return Ok();
    }
    // Renamed first: the folder may hold an entry of its own name.
    HY_TRY_ASSIGN(auto names, ReadDirNames(JoinPath(target, entries[0].name)));
    // The interim name must clash with none of the names about to move up beside it. A folder
    // "app" holding "app" and ".flatten" becomes ".flatten-0", so both can take their places in
    // the target.
    std::string fresh = ".flatten";
    for (int i = 0; std::find(names.begin(), names.end(), fresh) != names.end() || fresh == entries[0].name; i++) {
      fresh = Sprintf(".flatten-%d", i);
    }
    const std::string top = JoinPath(target, fresh);
    const std::string old_top = JoinPath(target, entries[0].name);
    if (::rename(old_top.c_str(), top.c_str()) != 0) {
      return Unexpected(NewLinkError("rename", old_top, top, errno));
    }
    for (const std::string& name : names) {
      const std::string from = JoinPath(top, name);
      const std::string to = JoinPath(target, name);
      if (::rename(from.c_str(), to.c_str()) != 0) {
        return Unexpected(NewLinkError("rename", from, to, errno));
      }
    }
    if (::rmdir(top.c_str()) != 0) {
      return Unexpected(NewPathError("remove", top, errno));
    }
  }
}

// Does Guntar's work on an open descriptor, which stays the caller's to close. Entries are checked
// one at a time, so those before a refused one are already on disk.
Status extract(int fd, const std::string& archive_path, std::string_view out_dir, const GuntarLimits& limits) {
  if (Status gz = checkGzipHeader(fd, archive_path); !gz) {
    return Unexpected(NewTarError(std::string(kNotGzip), gz.error()));
  }
  HY_TRY_ASSIGN(const std::string target, AbsPath(out_dir));
  HY_TRY_ASSIGN(auto target_info, Stat(target));
  if (!target_info.IsDir()) {
    return Unexpected(Errorf("Target is not a directory: %s", target));
  }

  // Frees the reader on each return but does not close fd. The empty format registered below lets
  // a gzip stream of zero bytes open as an archive without entries.
  std::unique_ptr<archive, ReadArchiveFree> a(archive_read_new());
  if (!a) {
    return Unexpected(errors::New("cannot allocate an archive reader"));
  }
  // Anything but ARCHIVE_OK means an outside gzip program would be run.
  if (archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_empty(a.get()) != ARCHIVE_OK) {
    return Unexpected(NewTarError(std::string(kNotGzip), archiveError(a.get())));
  }
  // Opening reads the first header to tell the format.
  if (archive_read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    return Unexpected(NewTarError(Sprintf("%s: the first header cannot be read", kBadEntries), archiveError(a.get())));
  }
  // gzip and the raw file: a second compression layer is not a tar stream.
  if (archive_filter_count(a.get()) != 2) {
    return Unexpected(
        NewTarError(std::string(kBadEntries), errors::New("a second compression layer is not a tar stream")));
  }

  int64_t entry_count = 0;
  int64_t unpacked = 0;
  std::optional<std::string> previous;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Unexpected(NewTarError(
          previous ? Sprintf("%s: the header after entry %s cannot be read", kBadEntries, shownEntryName(*previous))
                   : Sprintf("%s: the first header cannot be read", kBadEntries),
          archiveError(a.get())));
    }
    // Counts each header, also those of links and devices that are skipped later. With a bound of
    // 2 the third header ends the extraction.
    if (limits.MaxEntries > 0 && ++entry_count > limits.MaxEntries) {
      return Unexpected(
          NewTarError(Sprintf("The bundle holds more than %d entries", limits.MaxEntries), ErrEntryLimit));
    }
    if (limits.MaxUnpackedBytes > 0 && archive_entry_filetype(entry) == AE_IFREG &&
        archive_entry_hardlink(entry) == nullptr && archive_entry_size_is_set(entry)) {
      const int64_t size = archive_entry_size(entry);
      // A subtraction, so that no sum can overflow; unpacked never exceeds the bound. With a bound
      // of 8 and 5 bytes counted, 3 are left and an entry of 4 is refused.
      if (size > limits.MaxUnpackedBytes - unpacked) {
        return Unexpected(NewTarError(Sprintf("The bundle unpacks to more than %d bytes", limits.MaxUnpackedBytes),
                                      ErrUnpackedSizeLimit));
      }
      unpacked += size;
    }
    const char* name = archive_entry_pathname(entry);
    // The plain getter gives null for a name the current locale cannot express; the UTF-8 form is
    // the second try.
    if (name == nullptr) name = archive_entry_pathname_utf8(entry);
    if (name == nullptr) {
      return Unexpected(NewTarError(std::string(kBadEntries), errors::New("archive entry without a name")));
    }
    // Joining resolves the dots and puts an absolute name below the target: "a/../b" becomes b and
    // "/etc/x" becomes etc/x there, while "../x" comes out beside the target and is refused.
    const std::string path = JoinPath(target, name);
    if (!hasPathPrefix(path, target)) {
      return Unexpected(NewTarError(std::string(kOutside),
                                    errors::New("Archives are not permitted to write outside the target directory")));
    }
    previous = name;
    // Must come before the switch: a hard link can carry the type of a regular file and would be
    // written as an empty one. The reader passes over unread data at the next header.
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
      continue;
    }
    Status done = Ok();
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        done = extractFile(a.get(), entry, path);
        break;
      case AE_IFDIR:
        done = mkdirAll(path, 0700);
        break;
      default:
        break;
    }
    if (!done) return Unexpected(entryError(name, done.error()));
  }
  return fixupSingleDirectory(target);
}

}  // namespace

Status Guntar(std::string_view tar_file, std::string_view out_dir, const GuntarLimits& limits) {
  const std::string archive_path(tar_file);
  int fd = RetryEintr([&] { return ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    return Unexpected(NewTarError(std::string(kOpenFailed), NewPathError("open", archive_path, errno)));
  }
  Status result = extract(fd, archive_path, out_dir, limits);
  // The first failure wins: after a failed extraction a failing close is only logged, after a good
  // one it becomes the result.
  if (::close(fd) != 0) {
    Error close_err = NewPathError("close", archive_path, errno);
    if (!result) {
      Warn(Sprintf("Warning: Unable to close reference to archive %s: %s", archive_path, close_err));
    } else {
      result = Unexpected(NewTarError(std::string(kCloseFailed), close_err));
    }
  }
  if (!result && errors::As<TarError>(result.error()) == nullptr) {
    return Unexpected(NewTarError(std::string(kOpenFailed), result.error()));
  }
  return result;
}

namespace {

// State shared between Zip and the callback libarchive calls. err keeps the io::Writer's error as
// an object, where libarchive keeps only text; discard makes zipWrite drop all later output while
// reporting success.
struct ZipSink {
  io::Writer* w = nullptr;
  std::optional<Error> err;
  bool discard = false;
};

la_ssize_t zipWrite(archive* a, void* client, const void* buf, std::size_t n) {
  auto* sink = static_cast<ZipSink*>(client);
  if (sink->discard) {
    return static_cast<la_ssize_t>(n);
  }
  io::IOResult r = sink->w->Write(std::string_view(static_cast<const char*>(buf), n));
  if (r.err) {
    sink->err = *r.err;
    // The "%s" keeps percent signs in the message from being read as formats; -1 tells libarchive
    // that the write failed.
    archive_set_error(a, EIO, "%s", r.err->Message().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(r.n);
}

struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

Status zipFailure(archive* a, const ZipSink& sink) {
  if (sink.err) return Unexpected(*sink.err);
  return Unexpected(archiveError(a));
}

Status addZipFile(archive* a, const ZipSink& sink, const std::string& path, const std::string& name) {
  // O_NONBLOCK: a named pipe in the tree must not stall the zip.
  int fd = RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) {
    return Unexpected(NewPathError("open", path, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Unexpected(NewPathError("stat", path, errno));
  }
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), name.c_str());
  // Fixed modes: nothing of the source's permissions or owners is recorded.
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  // A pipe or device has no meaningful st_size, so it goes without a declared size and without the
  // checks against it.
  const bool sized = S_ISREG(st.st_mode);
  if (sized) archive_entry_set_size(entry.get(), st.st_size);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
    return zipFailure(a, sink);
  }
  std::vector<char> buf(64 * 1024);
  int64_t total = 0;
  for (;;) {
    ssize_t n = RetryEintr([&] { return ::read(fd, buf.data(), buf.size()); });
    if (n < 0) {
      // A named pipe with a writer but no waiting data gives EAGAIN; the entry ends there with
      // what was read.
      if (errno == EAGAIN) break;
      return Unexpected(NewPathError("read", path, errno));
    }
    if (n == 0) break;
    // Tested before the bytes are handed over, because the header already declares st_size: with
    // 10 declared, 8 written and 4 read, 12 > 10 ends the zip.
    if (sized && total + n > st.st_size) {
      return Unexpected(Errorf("zip: %s grew while it was written", path));
    }
    if (archive_write_data(a, buf.data(), static_cast<std::size_t>(n)) != n) {
      return zipFailure(a, sink);
    }
    total += n;
  }
  if (sized && total != st.st_size) {
    return Unexpected(Errorf("zip: %s shrank while it was written", path));
  }
  if (archive_write_finish_entry(a) != ARCHIVE_OK) {
    return zipFailure(a, sink);
  }
  return Ok();
}

}  // namespace

Status Zip(std::string_view source, const ZipPathFilter& is_valid_path, io::Writer& w) {
  const std::string src(source);
  HY_TRY_ASSIGN(auto info, Stat(src));
  const bool has_top = info.IsDir();
  const std::string top = has_top ? BasePath(src) : std::string();
  const std::string clean_src = CleanPath(src);

  // Declared before the archive so that it is destroyed after it: freeing the writer may still
  // call zipWrite with this sink.
  ZipSink sink;
  sink.w = &w;
  std::unique_ptr<archive, WriteArchiveFree> a(archive_write_new());
  if (!a) {
    return Unexpected(errors::New("cannot allocate an archive writer"));
  }
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &sink, nullptr, zipWrite, nullptr, nullptr) != ARCHIVE_OK) {
    sink.discard = true;
    return zipFailure(a.get(), sink);
  }

  Status walked = Walk(src, [&](const std::string& path, const FileInfo* entry_info, const Error* err) -> Status {
    if (err != nullptr) {
      return Unexpected(*err);
    }
    std::string name = path;
    if (has_top) {
      // The entry's path below source; children come back cleaned.
      std::string rel;
      // The root comes back as passed, children with the cleaned source in front: for "/t/d/" the
      // child "/t/d/sub" loses "/t/d" and becomes "d/sub". Children of "." carry no such prefix,
      // so nothing is cut.
      if (path != src) rel = clean_src == "." ? path : path.substr(clean_src.size());
      name = JoinPath(top, rel);
    }
    std::string_view offered = name;
    // Changes only what the filter sees. For the relative source "d" the entry "d/x.txt" is
    // offered as "/x.txt"; for a single file the offered name is empty.
    if (offered.starts_with(src)) offered.remove_prefix(src.size());
    if (is_valid_path && !is_valid_path(offered)) {
      return Ok();
    }
    if (entry_info->IsDir()) {
      std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
      archive_entry_set_pathname(entry.get(), (name + "/").c_str());
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      archive_entry_set_perm(entry.get(), 0755);
      archive_entry_set_size(entry.get(), 0);
      if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
        return zipFailure(a.get(), sink);
      }
      return Ok();
    }
    return addZipFile(a.get(), sink, path, name);
  });
  if (!walked) {
    // Freeing a writer finishes the archive; an unfinished one must stay so.
    sink.discard = true;
    return walked;
  }
  // Writes the zip's central directory. Called by itself because the deleter drops the result of
  // freeing the writer.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    sink.discard = true;
    return zipFailure(a.get(), sink);
  }
  return Ok();
}

}  // namespace halyard::util
