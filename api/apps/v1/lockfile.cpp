/*
 * Serves the Python lock file of an item's current bundle as a download, and the bundle's package
 * list as JSON. The shared base finds the caller, the item, the right to view it and its bundle,
 * in that order; each endpoint says through needsBundle whether a missing bundle is an error. The
 * lock file is reached one directory at a time by descriptor, so a link placed inside the bundle
 * cannot lead the read elsewhere. Package lists come from the store, after a migration if the
 * bundle has not had one.
 */
#include "api/apps/v1/lockfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/value_json.h"
#include "builders/package_migration.h"
#include "store/apps.h"
#include "store/bundles.h"
#include "store/content_config.h"
#include "store/packages.h"
#include "util/fd_reader.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"

namespace halyard::api::apps::v1 {
namespace {

using router::invoker::BasicLayeredEndpoint;
using router::invoker::LayeredEndpoint;
using router::invoker::LayeredEndpointFactory;

// The shared first steps: the caller, the item, the permission and the
// item's current bundle when it has one.
class bundleEndpoint : public BasicLayeredEndpoint {
 public:
  bundleEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker)
      : store_(std::move(store)), checker_(std::move(checker)) {}
  Status CheckUser(const Context& ctx) override { return user_.Setup(ctx); }
  // The right is checked before the bundle is touched, so a caller without it gets 19 whether or
  // not the item has one.
  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    HY_TRY_ASSIGN(app_, store::GetAppByGuid(*store_, guid_.GUID));
    auto role = checker_->CheckAppPermissions(app_.Id, store::storetypes::VariantId(0), user_.User, user_.Role,
                                              auth::AuthPrivilege::ViewAppSettings, auth::authroles::AppRole::Editor,
                                              19);
    if (!role) return std::unexpected(role.error());
    if (app_.BundleId.Valid) {
      // An id that is set but cannot be loaded is an error for both endpoints; only an unset id
      // goes to needsBundle.
      HY_TRY_ASSIGN(bundle_, store::GetBundle(*store_, store::storetypes::BundleId(app_.BundleId.Int64)));
    } else if (needsBundle()) {
      return std::unexpected(NewApiUserError(4));
    }
    return {};
  }

 protected:
  // True promises Handle a filled bundle_, which it may then dereference untested. With false,
  // Handle has to test it first.
  virtual bool needsBundle() const = 0;

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<permissions::PermissionChecker> checker_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  store::AppRecord app_;
  std::optional<store::BundleRecord> bundle_;
};

// Opens name under the descriptor dirfd without following a link; a link
// or a missing element is API error 4.
Result<int> openBelow(int dirfd, const std::string& name, int flags, const std::string& path) {
  // O_NOFOLLOW guards only the last element of a path, so name must be a single element; links in
  // the middle of a longer one would be followed.
  const int fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  // errno is saved at once, as later calls may overwrite it.
  const int err = errno;
  // A link gives ELOOP, or ENOTDIR when O_DIRECTORY is asked for as well. Both count as "not
  // found", like a missing element.
  if (err == ENOENT || err == ELOOP || err == ENOTDIR) return std::unexpected(NewApiUserError(4));
  return std::unexpected(util::NewPathError("open", path, err));
}

// The lock file of bundle as a descriptor, each element from the apps
// directory down opened without links; anything but a regular file is 4.
Result<int> openLockFile(const store::BundleRecord& bundle) {
  const std::string apps = store::CurrentContentSettings().DataDir + "/apps";
  // This open does follow links, so the data directory may itself be reached through one; the
  // strict steps start below it.
  int dir = ::open(apps.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    if (errno == ENOENT) return std::unexpected(NewApiUserError(4));
    return std::unexpected(util::NewPathError("open", apps, errno));
  }
  std::string path = apps;
  // For app 7 and bundle 42 the walk goes through apps/7, apps/7/42 and apps/7/42/python. path
  // grows alongside only to name the place in an error; the opens themselves use the descriptors.
  const std::string elements[] = {std::to_string(bundle.AppId), std::to_string(bundle.Id.Int64()), "python"};
  for (const std::string& e : elements) {
    path = util::JoinPath(path, e);
    auto next = openBelow(dir, e, O_RDONLY | O_DIRECTORY, path);
    ::close(dir);
    // The parent is already closed here, so a failed step leaks nothing. On success dir takes over
    // the child, and one directory stays open at a time.
    if (!next) return next;
    dir = *next;
  }
  path = util::JoinPath(path, "requirements.txt.lock");
  // O_NONBLOCK: a FIFO in its place must not hold the request.
  auto fd = openBelow(dir, "requirements.txt.lock", O_RDONLY | O_NONBLOCK, path);
  ::close(dir);
  if (!fd) return fd;
  struct stat st {};
  // Tests the open descriptor and not the path, so the answer holds for the very file that will be
  // read, even if the name is replaced meanwhile.
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(*fd);
    return std::unexpected(NewApiUserError(4));
  }
  // Reads of a regular file never wait; the flag only mattered for the open.
  (void)::fcntl(*fd, F_SETFL, 0);
  // The descriptor now belongs to the caller.
  return *fd;
}

class lockfileEndpoint final : public bundleEndpoint {
 public:
  using bundleEndpoint::bundleEndpoint;
  ApiResult Handle() override {
    ApiResult r;
    // An unset version or an unset flag counts as unmanaged, the same as an explicit false.
    // bundle_ needs no test, as needsBundle is true here.
    if (!bundle_->PyVersion.Valid || !bundle_->PyEnvironmentManagement.Valid ||
        !bundle_->PyEnvironmentManagement.Bool) {
      r.Err = NewApiUserErrorWithCustomMessage(2, "Content does not have a managed Python environment");
      return r;
    }
    auto fd = openLockFile(*bundle_);
    if (!fd) {
      r.Err = fd.error();
      return r;
    }
    struct stat st {};
    (void)::fstat(*fd, &st);
    r.Body = util::NewFdReader(*fd, "requirements.txt.lock");
    // The length comes from the same descriptor as the body, not from a second lookup by name.
    r.BodyLength = st.st_size;
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    // The item's GUID goes into the file name, so downloads from several items do not collide; %q
    // adds the quotes.
    r.AddHeader("Content-Disposition",
                Sprintf("attachment; filename=%q", app_.Guid.String() + "-requirements.txt.lock"));
    r.AddHeader("Generated-By", "halyard; python=" + bundle_->PyVersion.String);
    return r;
  }

 private:
  bool needsBundle() const override { return true; }
};

class packagesEndpoint final : public bundleEndpoint {
 public:
  packagesEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker,
                   std::shared_ptr<builders::PackageMigrator> migrator)
      : bundleEndpoint(std::move(store), std::move(checker)), migrator_(std::move(migrator)) {}
  ApiResult Handle() override {
    ApiResult r;
    if (!bundle_) return noContent();
    // The flag has three states. Unset means not tried yet, so the migration runs now and the list
    // is read afterwards; false ends in 204; true goes straight to the list.
    if (!bundle_->PackagesMigrated.Valid) {
      if (Status s = migrator_->MigrateBundlePackages(*bundle_); !s) {
        r.Err = s.error();
        return r;
      }
    } else if (!bundle_->PackagesMigrated.Bool) {
      return noContent();
    }
    // Read after the migration, so packages it has just recorded are included.
    auto packages = store::GetPackageRecordsByBundleId(*store_, bundle_->Id);
    if (!packages) {
      r.Err = packages.error();
      return r;
    }
    // A bundle without packages gives "[]", which differs from the 204 for no bundle or no
    // migrated packages.
    std::string out = "[";
    for (size_t i = 0; i < packages->size(); i++) {
      const store::PackageRecord& p = (*packages)[i];
      if (i > 0) out += ',';
      // An unset hash is written as a bare null, not as a quoted string, so a client can tell it
      // from an empty one.
      out += "{\"language\":" + QuoteJSON(p.Language) + ",\"name\":" + QuoteJSON(p.Name) +
             ",\"version\":" + QuoteJSON(p.Version) + ",\"hash\":" + (p.Hash.Valid ? QuoteJSON(p.Hash.String) : "null") +
             "}";
    }
    out += ']';
    r.Json = RawJSONValue(std::move(out));
    return r;
  }

 private:
  // Lets an item without a bundle through, which Handle then answers with 204 instead of error 4.
  bool needsBundle() const override { return false; }
  static ApiResult noContent() {
    ApiResult r;
    r.Response = 204;
    r.AddHeader("Content-Type", "text/plain; charset=utf-8");
    return r;
  }

  std::shared_ptr<builders::PackageMigrator> migrator_;
};

}  // namespace

LayeredEndpointFactory NewGetLockfileEndpointFactory(std::shared_ptr<store::Store> store,
                                                     std::shared_ptr<permissions::PermissionChecker> checker) {
  // The lambda is not mutable, so its captures are const and each call copies the shared pointers;
  // the factory can be called again and again.
  return [store = std::move(store), checker = std::move(checker)]() -> std::unique_ptr<LayeredEndpoint> {
    return std::make_unique<lockfileEndpoint>(store, checker);
  };
}

LayeredEndpointFactory NewGetPackagesEndpointFactory(std::shared_ptr<store::Store> store,
                                                     std::shared_ptr<permissions::PermissionChecker> checker,
                                                     std::shared_ptr<builders::PackageMigrator> migrator) {
  return [store = std::move(store), checker = std::move(checker),
          migrator = std::move(migrator)]() -> std::unique_ptr<LayeredEndpoint> {
    return std::make_unique<packagesEndpoint>(store, checker, migrator);
  };
}

}  // namespace halyard::api::apps::v1
