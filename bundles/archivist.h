// One bundle's archive and bundle directory: stores an upload stream with its
// digests, unpacks it within the configured bounds and hands the tree to its
// owners. Callers go WriteBundle, ExtractBundle, FixupPermissions, in order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/runas/owners.h"
#include "bundles/permission_check.h"
#include "store/app_record.h"
#include "store/storetypes/ids.h"
#include "util/errors.h"
#include "util/io.h"
#include "zqlog/logger.h"

namespace halyard::bundles {

// The archive cannot be stored; the text is the message itself.
class WriteError : public ErrorDetail {
 public:
  explicit WriteError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// The archive cannot be unpacked. An extraction stopped at a bound keeps the
// bound's sentinel (util::ErrUnpackedSizeLimit, util::ErrEntryLimit) findable.
class ExtractError : public ErrorDetail {
 public:
  explicit ExtractError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

Error NewWriteError(std::string message);
Error NewExtractError(std::string message);

// The two digests of a stored archive, as lower-case hexadecimal.
struct BundleDigests {
  std::string MD5;
  std::string SHA1;
};

class BundleLocator {
 public:
  virtual ~BundleLocator() = default;
  // "<bundles>/app-<c>-<b>.tar.gz".
  virtual std::string SourceArchive() const = 0;
  // "<apps>/<c>/<b>".
  virtual std::string TargetDir() const = 0;
};

// What the start-up fixer needs of a bundle directory: its check against
// the owners and the repair.
class PermissionFixingArchivist : public BundleLocator {
 public:
  // CheckBundlePermissions over the bundle directory.
  [[nodiscard]] virtual Result<std::vector<PermissionInfo>> CheckPermissions(const apps::runas::Owners& owners) = 0;
  // AdjustBundleDirectoryPermissions of the current permissions manager.
  [[nodiscard]] virtual Status FixupPermissions(const apps::runas::Owners& owners) = 0;
};

class Archivist : public PermissionFixingArchivist {
 public:
  // Unpacks the archive into a bundle directory made for it; an existing
  // directory is "Cannot create target directory". Nothing is removed on
  // failure.
  [[nodiscard]] virtual Status ExtractBundle() = 0;
  // Copies input into the archive file, digesting it in the same pass; a
  // non-empty expectedMD5Base64 must equal the padded base64 of the MD5.
  // maxBytes > 0 bounds the archive: past it ErrArchiveTooLarge, with the
  // file left as far as it was written.
  [[nodiscard]] virtual Result<BundleDigests> WriteBundle(io::Reader& input, std::string_view expectedMD5Base64,
                                                          int64_t maxBytes = 0) = 0;
};

// A stream longer than the bound given to WriteBundle.
extern const Error ErrArchiveTooLarge;
// The archive's MD5 differs from the checksum the client sent; a WriteError.
extern const Error ErrChecksumMismatch;

class ArchivistFactory {
 public:
  virtual ~ArchivistFactory() = default;
  virtual std::unique_ptr<Archivist> NewArchivist(const store::AppRecord& app, store::storetypes::BundleId bundleId) = 0;
  virtual std::unique_ptr<Archivist> NewArchivistWithLogger(std::shared_ptr<zqlog::Logger> logger,
                                                            const store::AppRecord& app,
                                                            store::storetypes::BundleId bundleId) = 0;
};

class PermissionFixingArchivistFactory {
 public:
  virtual ~PermissionFixingArchivistFactory() = default;
  virtual std::unique_ptr<PermissionFixingArchivist> NewPermissionFixingArchivist(
      const store::AppRecord& app, store::storetypes::BundleId bundleId) = 0;
};

std::shared_ptr<PermissionFixingArchivistFactory> NewPermissionFixingArchivistFactory();

std::unique_ptr<Archivist> NewArchivist(const store::AppRecord& app, store::storetypes::BundleId bundleId);
std::unique_ptr<Archivist> NewArchivistWithLogger(std::shared_ptr<zqlog::Logger> logger, const store::AppRecord& app,
                                                  store::storetypes::BundleId bundleId);
std::shared_ptr<ArchivistFactory> NewArchivistFactory();

}  // namespace halyard::bundles
