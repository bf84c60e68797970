/*
 * Stores an uploaded bundle archive and later unpacks it, with paths and log fields fixed when the
 * archivist is made. WriteBundle uses two threads: the caller's reads the request into a few
 * buffers, a second one hashes each buffer and writes it to disk, and two channels pass buffer
 * indices between them. ExtractBundle works from the file on disk, so it needs a completed
 * WriteBundle, and it has the permissions manager make the target directory before unpacking. The
 * factories only forward to the free functions.
 */
#include "bundles/archivist.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "apps/runas/permissions.h"
#include "config/configuration.h"
#include "store/bundle_record.h"
#include "util/archive.h"
#include "util/encoding.h"
#include "util/file_info.h"
#include "util/channel.h"
#include "util/fmt.h"

namespace halyard::bundles {

const Error ErrArchiveTooLarge = errors::New("bundle archive too large");

Error NewWriteError(std::string message) { return errors::Make<WriteError>(std::move(message)); }
Error NewExtractError(std::string message) { return errors::Make<ExtractError>(std::move(message)); }

namespace {
constexpr std::string_view kChecksumMismatch = "The X-Content-Checksum header does not match the content MD5 sum";
}  // namespace

const Error ErrChecksumMismatch = NewWriteError(std::string(kChecksumMismatch));

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Returns null when OpenSSL cannot allocate the context or refuses the algorithm, as it can for
// MD5 under FIPS settings, so callers must check the result.
MdCtx newDigest(const EVP_MD* md) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) ctx.reset();
  return ctx;
}

// Gives raw bytes, 16 for MD5 and 20 for SHA-1; they may include zeros, hence the explicit length.
// Call it once per context, which is spent afterwards.
std::string finish(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

struct Bounds {
  int64_t maxUnpacked = 0;
  int64_t maxEntries = 0;
};

// Reads the configuration at each call, so a changed limit applies from the next extraction.
Bounds currentBounds() {
  auto cfg = config::Config();
  if (!cfg) return {};
  return {cfg->Applications.BundleMaxUnpackedSize.Get(), cfg->Applications.BundleMaxEntries};
}

class archivist final : public Archivist {
 public:
  archivist(int64_t appId, store::storetypes::BundleId bundleId, std::string sourceArchive, std::string targetDir,
            std::shared_ptr<zqlog::Logger> log)
      : appId_(appId),
        bundleId_(bundleId),
        sourceArchive_(std::move(sourceArchive)),
        targetDir_(std::move(targetDir)),
        log_(std::move(log)) {}

  std::string SourceArchive() const override { return sourceArchive_; }
  std::string TargetDir() const override { return targetDir_; }

  Result<BundleDigests> WriteBundle(io::Reader& input, std::string_view expectedMD5Base64,
                                    int64_t maxBytes) override {
    log_->Infof("Writing bundle to: %s", sourceArchive_);
    // O_TRUNC empties an archive left by an earlier upload of the same bundle before the first
    // byte of the new one is read.
    const int fd = ::open(sourceArchive_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      log_->Errorf("Error: Write of bundle %s failed: %s", sourceArchive_,
                   util::NewPathError("open", sourceArchive_, errno));
      return Unexpected(NewWriteError("Cannot create bundle on disk"));
    }
    // Declared ahead of the sink thread so that it is destroyed after the join; otherwise the sink
    // could write to a closed or reused descriptor.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};

    MdCtx md5 = newDigest(EVP_md5());
    MdCtx sha1 = newDigest(EVP_sha1());
    if (!md5 || !sha1) {
      log_->Errorf("Error: Write of bundle %s failed after %d bytes: %s", sourceArchive_, 0,
                   "cannot set up the digests");
      return Unexpected(NewWriteError("Cannot write bundle to disk"));
    }
    // Pieces are read from the request while the previous ones are hashed
    // and written by a second thread: the digests cost about as much as
    // the socket, and done in turn they would double the time.
    constexpr std::size_t kPiece = 256 * 1024;
    constexpr std::size_t kPieces = 4;
    // These 4 pieces of 256 KiB, 1 MiB in total, serve the whole upload whatever its size.
    std::vector<char> pieces(kPiece * kPieces);
    struct Filled {
      std::size_t index, n;
    };
    // Each piece index is in one place at a time: in empty, with the reader, in filled or with the
    // sink. That ownership lets both threads use the buffer without a lock. Each channel has room
    // for all four indices.
    util::Channel<Filled> filled(kPieces);
    util::Channel<std::size_t> empty(kPieces);
    for (std::size_t i = 0; i < kPieces; i++) empty.Send(i);
    std::atomic<int64_t> written{0};
    std::atomic<int> writeErrno{0};
    // A single consumer takes the pieces in the order they were read, so digests and file both
    // follow the stream. After a write error it still hands pieces back, or the reader would wait
    // forever for an empty one.
    std::thread sink([&] {
      while (auto f = filled.Receive()) {
        const char* data = pieces.data() + f->index * kPiece;
        if (writeErrno.load(std::memory_order_relaxed) == 0) {
          EVP_DigestUpdate(md5.get(), data, f->n);
          EVP_DigestUpdate(sha1.get(), data, f->n);
          // A write may take fewer bytes than asked: if 100000 of 262144 are taken, off becomes
          // 100000 and the next call asks for the remaining 162144.
          for (std::size_t off = 0; off < f->n;) {
            const ssize_t w = ::write(fd, data + off, f->n - off);
            if (w < 0) {
              if (errno == EINTR) continue;
              writeErrno.store(errno);
              break;
            }
            off += static_cast<std::size_t>(w);
            written.fetch_add(w, std::memory_order_relaxed);
          }
        }
        empty.Send(f->index);
      }
    });
    // Ends the sink on early returns and on exceptions from Read. The channel is closed first
    // because the sink leaves its loop only when Receive gives nothing, and destroying a joinable
    // std::thread would end the process. Declared last, it runs before the buffers and digests go
    // away.
    struct Joiner {
      util::Channel<Filled>& ch;
      std::thread& t;
      ~Joiner() {
        ch.Close();
        if (t.joinable()) t.join();
      }
    } joiner{filled, sink};

    int64_t received = 0;
    auto writeFailed = [&] {
      joiner.ch.Close();
      sink.join();
      log_->Errorf("Error: Write of bundle %s failed after %d bytes: %s", sourceArchive_, written.load(),
                   util::NewPathError("write", sourceArchive_, writeErrno.load()));
      return Unexpected(NewWriteError("Cannot write bundle to disk"));
    };
    for (;;) {
      if (writeErrno.load() != 0) return writeFailed();
      // Waits while the sink holds all the pieces, which limits how far reading runs ahead of the
      // disk. Nothing here closes empty, so a value does arrive.
      const std::size_t index = *empty.Receive();
      io::IOResult r = input.Read(std::span<char>(pieces.data() + index * kPiece, kPiece));
      if (r.n > 0) {
        // Comparing with the room left avoids a sum that could overflow. With maxBytes 99 and
        // received 98, a piece of 2 exceeds the 1 byte left and is refused before it reaches the
        // sink, while a piece of 1 makes exactly 99 and passes.
        if (maxBytes > 0 && static_cast<int64_t>(r.n) > maxBytes - received) {
          log_->Errorf("Error: Write of bundle %s failed after %d bytes: %s", sourceArchive_, received,
                       "the archive is larger than the maximum");
          return Unexpected(errors::Wrap(Sprintf("The bundle is larger than the maximum of %d bytes", maxBytes),
                                         ErrArchiveTooLarge));
        }
        received += static_cast<int64_t>(r.n);
        filled.Send({index, r.n});
      } else {
        // A read without data returns its piece; otherwise four such reads would use up all the
        // pieces and the next Receive would never end.
        empty.Send(index);
      }
      // Examined after the data is queued, so bytes that arrive together with an error or the end
      // of the stream still count.
      if (r.err) {
        if (errors::Is(*r.err, io::ErrEOF)) break;
        log_->Errorf("Error: Write of bundle %s failed after %d bytes: %s", sourceArchive_, received, *r.err);
        // A body the client framed wrongly or sent too slowly is its fault,
        // answered as a bad request, not the disk's.
        if (errors::Is(*r.err, io::ErrBadInput)) return Unexpected(*r.err);
        return Unexpected(NewWriteError("Cannot write bundle to disk"));
      }
    }
    // The digests belong to the sink until it is joined, so they may be finished only after these
    // two steps.
    filled.Close();
    sink.join();
    if (writeErrno.load() != 0) return writeFailed();
    const std::string rawMD5 = finish(md5.get());
    BundleDigests digests{util::HexEncode(rawMD5), util::HexEncode(finish(sha1.get()))};
    if (!expectedMD5Base64.empty()) {
      const std::string actual = util::Base64Encode(rawMD5);
      if (actual != expectedMD5Base64) {
        log_->Errorf("Error: Write of bundle %s failed: %s; expected=%s, actual=%s", sourceArchive_,
                     kChecksumMismatch, expectedMD5Base64, actual);
        return Unexpected(ErrChecksumMismatch);
      }
    }
    log_->Infof("Bundle %s uploaded with %d bytes", sourceArchive_, written.load());
    return digests;
  }

  Status ExtractBundle() override {
    log_->Infof("Creating target directory for bundle %s: %s", sourceArchive_, targetDir_);
    auto cfg = config::Config();
    if (!cfg) return Unexpected(NewExtractError("Cannot create target directory"));
    auto manager = apps::runas::NewPermissionsManager(*cfg);
    // The directory is made from the two ids but unpacked into by path, so the manager and the
    // record's DirPath must agree on its location.
    if (auto dir = manager->CreateBundleDirectory(appId_, bundleId_.Int64()); !dir) {
      log_->Errorf("Cannot create target directory %s: %s", targetDir_, dir.error());
      return Unexpected(NewExtractError("Cannot create target directory"));
    }
    log_->Infof("Extracting bundle %s to: %s", sourceArchive_, targetDir_);
    const Bounds bounds = currentBounds();
    Status s = util::Guntar(sourceArchive_, targetDir_, {bounds.maxUnpacked, bounds.maxEntries});
    if (!s) {
      log_->Errorf("Extraction of bundle %s to %s failed: %s", sourceArchive_, targetDir_, s.error());
      if (const auto* tar = errors::As<util::TarError>(s.error())) {
        // The bound sentinels stay in the chain for the API's error codes.
        if (errors::Is(tar->Cause(), util::ErrUnpackedSizeLimit) || errors::Is(tar->Cause(), util::ErrEntryLimit)) {
          // The new ExtractError carries the user text with the cause attached, so a search for
          // either the error type or the limit's sentinel succeeds.
          return Unexpected(Error(std::make_shared<const ExtractError>(tar->UserMessage()), {tar->Cause()}));
        }
        return Unexpected(NewExtractError(tar->UserMessage()));
      }
      return s;
    }
    return Ok();
  }

  Result<std::vector<PermissionInfo>> CheckPermissions(const apps::runas::Owners& owners) override {
    return CheckBundlePermissions(targetDir_, owners);
  }

  Status FixupPermissions(const apps::runas::Owners& owners) override {
    auto cfg = config::Config();
    if (!cfg) return Unexpected(errors::New("no configuration"));
    return apps::runas::NewPermissionsManager(*cfg)->AdjustBundleDirectoryPermissions(appId_, bundleId_.Int64(),
                                                                                       owners);
  }

 private:
  int64_t appId_;
  store::storetypes::BundleId bundleId_;
  std::string sourceArchive_;
  std::string targetDir_;
  std::shared_ptr<zqlog::Logger> log_;
};

class archivistFactory final : public ArchivistFactory {
 public:
  std::unique_ptr<Archivist> NewArchivist(const store::AppRecord& app, store::storetypes::BundleId id) override {
    // The bundles:: prefix is needed: a bare name would find this member and call it again without
    // end.
    return bundles::NewArchivist(app, id);
  }
  std::unique_ptr<Archivist> NewArchivistWithLogger(std::shared_ptr<zqlog::Logger> logger,
                                                    const store::AppRecord& app,
                                                    store::storetypes::BundleId id) override {
    return bundles::NewArchivistWithLogger(std::move(logger), app, id);
  }
};

}  // namespace

std::unique_ptr<Archivist> NewArchivistWithLogger(std::shared_ptr<zqlog::Logger> logger, const store::AppRecord& app,
                                                  store::storetypes::BundleId bundleId) {
  // Only the two ids are set, as the record serves just to derive the two paths.
  store::BundleRecord rec;
  rec.AppId = app.Id;
  rec.Id = bundleId;
  // The logger is dereferenced here, so it must not be null.
  auto log = logger->WithFields({{"content_id", app.Id},
                                 {"content_guid", app.Guid.String()},
                                 {"bundle_id", bundleId.Int64()}});
  return std::make_unique<archivist>(app.Id, bundleId, rec.TarPath(), rec.DirPath(), std::move(log));
}

std::unique_ptr<Archivist> NewArchivist(const store::AppRecord& app, store::storetypes::BundleId bundleId) {
  return NewArchivistWithLogger(zqlog::DefaultLogger(), app, bundleId);
}

std::shared_ptr<ArchivistFactory> NewArchivistFactory() { return std::make_shared<archivistFactory>(); }

// Hands out the same archivist as NewArchivist through the narrower interface, so holders see
// neither WriteBundle nor ExtractBundle.
std::shared_ptr<PermissionFixingArchivistFactory> NewPermissionFixingArchivistFactory() {
  class factory final : public PermissionFixingArchivistFactory {
   public:
    std::unique_ptr<PermissionFixingArchivist> NewPermissionFixingArchivist(const store::AppRecord& app,
                                                                           store::storetypes::BundleId id) override {
      return bundles::NewArchivist(app, id);
    }
  };
  return std::make_shared<factory>();
}

}  // namespace halyard::bundles
