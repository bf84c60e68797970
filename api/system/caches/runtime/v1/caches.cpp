/*
 * Lists and deletes the package caches that R and Python runtimes keep beneath the data directory.
 * Listing walks both trees and recognises a cache by its version-like name and its depth; deleting
 * goes the other way and computes the candidate directories from language, version and image name.
 * Both endpoints demand an administrator and the management switch. Removal runs detached from the
 * request and reports through a task, and directories are opened relative to the data directory so
 * that links are not followed.
 */
#include "api/system/caches/runtime/v1/caches.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <regex>
#include <set>
#include <thread>

#include "api/api_error.h"
#include "api/api_result.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/value_json.h"
#include "auditing/audit.h"
#include "config/configuration.h"
#include "cruntime/environment.h"
#include "util/detached.h"
#include "util/dir_at.h"
#include "util/dirtree.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "versioning/version.h"

namespace halyard::api::system::caches::runtime::v1 {

// Splits "stowaway/4.1.0" into the parent "stowaway" and the name "4.1.0", opens the parent and
// removes the name relative to that descriptor. Renaming or swapping a directory above it
// afterwards can't redirect the removal. As a plain variable, the function can be replaced by
// another one.
RemoveFn osRemoveAll = [](const std::string& dataDir, const std::string& rel) -> Status {
  std::string parentRel = util::DirPath(rel);
  // A path of one component has "." as its parent; the empty string stands for the data directory
  // itself.
  if (parentRel == ".") parentRel.clear();
  auto parent = util::OpenDirBeneath(dataDir, parentRel);
  if (!parent) {
    // With the parent gone there is nothing left to remove, which counts as success.
    if (util::IsNotExist(parent.error())) return Ok();
    return Unexpected(parent.error());
  }
  return util::RemoveAllAt(parent->get(), util::BasePath(rel), util::JoinPath(dataDir, rel));
};

namespace {

using router::invoker::BasicLayeredEndpoint;
using router::invoker::LayeredEndpoint;

// Both roots are relative to the data directory. Listing and deletion build on the same two
// constants, so they agree on where caches live.
constexpr const char* kStowawayRel = "stowaway";
constexpr const char* kPythonCacheRel = "python-environments/_packages_cache";

// Exactly three groups of digits: "3.10.4" matches, "3.10" and "3.10.4-rc1" do not. The static
// keeps the expression from being compiled for each directory entry.
const std::regex& versionRE() {
  static const std::regex re(R"(^(\d+)\.(\d+)\.(\d+)$)");
  return re;
}

enum class Language { kR, kPython };

// The walks of both cache trees: an entry is a cache or, above the depth
// where caches sit, a directory to descend; sub-entries are judged by their
// own status, so a link is never entered nor listed.
struct cacheWalk {
  Language language;
  // This and out are references, so the data directory string and walkRoot's vector have to
  // outlive the walk.
  const std::string& dataDir;
  std::vector<runtimeCache>& out;

  std::optional<runtimeCache> cacheOf(int depth, const std::string& name, const std::string& parentName,
                                      const std::string& aboveParent) const {
    if (!std::regex_match(name, versionRE())) return std::nullopt;
    if (language == Language::kR) {
      // Depth counts from the tree's root: stowaway/4.1.0 is at depth 1 and Local,
      // stowaway/img/4.1.0 is at depth 2 and belongs to the image directory "img".
      return runtimeCache{"R", name, depth == 1 ? "Local" : depth == 2 ? parentName : ""};
    }
    // Python has one more level, the installer: pip/3.10.4 is at depth 2 and Local, img/uv/3.10.4
    // at depth 3, where the image is the name above "uv". A version directory under any other
    // parent is no cache.
    if (depth == 1 || (parentName != "pip" && parentName != "uv")) return std::nullopt;
    return runtimeCache{"Python", name, depth == 2 ? "Local" : depth == 3 ? aboveParent : ""};
  }

  // rel names the directory beneath dataDir.
  Status walk(int depth, const std::string& rel, const std::string& name, const std::string& parentName,
              const std::string& aboveParent) {
    // A match ends the descent, so the packages inside a cache are never read.
    if (auto cache = cacheOf(depth, name, parentName, aboveParent)) {
      out.push_back(std::move(*cache));
      return Ok();
    }
    // Caches sit no deeper than depth 2 for R and depth 3 for Python, so the last directories
    // worth opening are one level above that.
    if (depth > (language == Language::kR ? 1 : 2)) return Ok();
    auto fd = util::OpenDirBeneath(dataDir, rel);
    if (!fd) {
      // Gone, or swapped for a link or a file since it was listed.
      const int err = util::ErrnoOf(fd.error());
      // At depth 0 this also covers a server where the tree has not been created yet: the list is
      // simply empty.
      if (err == ENOENT || err == ENOTDIR) return Ok();
      return Unexpected(fd.error());
    }
    HY_TRY_ASSIGN(std::vector<util::EntryAt> entries, util::ReadDirAt(fd->get(), util::JoinPath(dataDir, rel)));
    for (const util::EntryAt& e : entries) {
      if (!S_ISDIR(e.st.st_mode)) continue;
      // Each step down shifts the names by one place, which gives cacheOf the two names above the
      // entry without taking the path apart.
      HY_TRY(walk(depth + 1, rel + "/" + e.name, e.name, name, parentName));
    }
    return Ok();
  }
};

Result<std::vector<runtimeCache>> walkRoot(Language language, const std::string& dataDir, const std::string& rel) {
  std::vector<runtimeCache> out;
  cacheWalk w{language, dataDir, out};
  const std::string parent = util::DirPath(rel);
  // The root is depth 0. Its parent name is "python-environments" for Python; for R the root lies
  // directly in the data directory, whose own name is used.
  HY_TRY(w.walk(0, rel, util::BasePath(rel), util::BasePath(parent == "." ? dataDir : parent), ""));
  return out;
}


// Administrators while management is on; the role is checked first.
class cacheEndpoint : public BasicLayeredEndpoint {
 public:
  explicit cacheEndpoint(bool enabled) : enabled_(enabled) {}
  // Setup also fills in caller_.User, which the delete endpoint needs later for its log, task and
  // audit entry.
  Status CheckUser(const Context& ctx) override { return caller_.Setup(ctx); }
  Status CheckPath(const Context&) override {
    if (!enabled_) return Unexpected(NewApiUserError(194));
    return Ok();
  }

 protected:
  bool enabled_;
  apicontext::DemandsAdministrator caller_;
};

class listCachesEndpoint final : public cacheEndpoint {
 public:
  listCachesEndpoint(bool enabled, std::string dataDir) : cacheEndpoint(enabled), dataDir_(std::move(dataDir)) {}
  ApiResult Handle() override {
    // The disk is walked anew for each request, so the answer shows what is there now.
    auto caches = FindCaches(dataDir_);
    if (!caches) return ErrorResult(caches.error());
    // The JSON is put together by hand, so each string has to go through JSONQuote. Without caches
    // the result is {"caches":[]}.
    std::string out = "{\"caches\":[";
    for (size_t i = 0; i < caches->size(); ++i) {
      const runtimeCache& c = (*caches)[i];
      if (i > 0) out += ',';
      out += "{\"language\":" + util::JSONQuote(c.Language) + ",\"version\":" + util::JSONQuote(c.Version) +
             ",\"image_name\":" + util::JSONQuote(c.ImageName) + "}";
    }
    out += "]}";
    ApiResult r;
    r.Json = RawJSONValue(std::move(out));
    return r;
  }

 private:
  std::string dataDir_;
};

// Absent or null members leave these defaults in place. CheckInputValid then turns down an empty
// language or image name.
struct deleteInputDTO {
  std::string Language;
  std::string Version;
  std::string ImageName;
  bool DryRun = false;
};

Status decodeDeleteInput(std::string_view text, deleteInputDTO& in) {
  // The false argument makes a syntax error come back as a discarded value instead of an
  // exception.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Unexpected(errors::New("the body is not a JSON object"));
  // Pairs each key with the field it fills, so the three strings share one set of rules: absent
  // and null are skipped, any other type is an error.
  for (auto [key, field] : {std::pair{"language", &in.Language}, std::pair{"version", &in.Version},
                            std::pair{"image_name", &in.ImageName}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Unexpected(Errorf("json: %s must be a string", key));
    *field = it->get<std::string>();
  }
  // Left out or null, DryRun stays false and the deletion is a real one.
  if (auto it = j.find("dry_run"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Unexpected(errors::New("json: dry_run must be a boolean"));
    in.DryRun = it->get<bool>();
  }
  return Ok();
}

Error notACacheLocation() { return NewApiUserError(180); }

// Holds the state of one request. The checks fill correlation_, input_, dataDir_ and cachePaths_,
// and Handle relies on all of them having succeeded. cachePaths_ is only ever appended to, so an
// instance must not serve a second request.
class deleteCachesEndpoint final : public cacheEndpoint {
 public:
  deleteCachesEndpoint(bool enabled, std::shared_ptr<store::Store> store,
                       std::shared_ptr<::halyard::tasks::Manager> taskManager)
      : cacheEndpoint(enabled), store_(std::move(store)), taskManager_(std::move(taskManager)) {}

  Status CheckEnvironment(const Context& ctx) override { return correlation_.Setup(ctx); }
  Status CheckInputLoads(const Context& ctx) override {
    // Has to be kept in step with the keys that decodeDeleteInput reads.
    static const std::set<std::string, std::less<>> known{"language", "version", "image_name", "dry_run"};
    return apicontext::JsonContentWithCheck(
        ctx, [&](std::string_view json) { return decodeDeleteInput(json, input_); }, &known);
  }
  Status CheckInputValid() override {
    // The version becomes the last path component below, so it is parsed before any path is built.
    if (!versioning::ParseVersion(input_.Version)) return Unexpected(NewApiUserError(174));
    if (input_.ImageName.empty()) {
      return Unexpected(NewApiUserErrorWithCustomMessage(180, "Cache image name must be 'Local' or an image name."));
    }
    // Image names are turned into directory names first, and the comparison with "Local" is made
    // on the converted name.
    const std::string cacheName = cruntime::ImageNameToCacheName(input_.ImageName);
    const bool local = cacheName == "Local";
    std::vector<std::string> kinds;
    std::string rootRel;
    if (input_.Language == "R" || input_.Language == "r") {
      rootRel = kStowawayRel;
      // R has no installer level; the single empty kind makes the loop below run once without
      // adding one.
      kinds = {""};
    } else if (input_.Language == "Python" || input_.Language == "python") {
      rootRel = kPythonCacheRel;
      // One Python version can have a directory under each installer, and a request covers both.
      kinds = {"pip", "uv"};
    } else {
      return Unexpected(NewApiUserError(179));
    }
    auto cfg = config::Config();
    if (!cfg) return Unexpected(errors::New("no configuration"));
    // Later code cuts off this prefix by length, plus one for the slash: with "/data", the path
    // "/data/stowaway/4.1.0" loses 6 characters and becomes "stowaway/4.1.0". A trailing slash
    // here would shift that cut.
    dataDir_ = util::CleanPath(cfg->Server.DataDir);
    const std::string root = util::JoinPath(dataDir_, rootRel);
    const std::string base = local ? root : util::JoinPath(root, cacheName);
    for (const std::string& kind : kinds) {
      // Gives the layout the walk recognises: for image directory "img" and Python 3.10.4 the
      // candidates end in img/pip/3.10.4 and img/uv/3.10.4.
      const std::string candidate = util::JoinPath(util::JoinPath(base, kind), input_.Version);
      // The slash in the prefix matters: without it a sibling such as "stowaway-old" would pass as
      // lying beneath "stowaway".
      if (!candidate.starts_with(root + "/")) return Unexpected(notACacheLocation());
      cachePaths_.push_back(candidate);
    }
    return Ok();
  }

  ApiResult Handle() override {
    auto log = correlation_.CorrelationIDLogger->WithFields({{"user_guid", caller_.User->Guid.String()},
                                                            {"language", input_.Language},
                                                            {"version", input_.Version},
                                                            {"image_name", input_.ImageName},
                                                            {"path", Value(cachePaths_)}});
    std::vector<std::string> existing;
    // All candidates are examined before a task is created, so a bad one fails the request with
    // nothing deleted. Missing ones are left out.
    for (const std::string& path : cachePaths_) {
      auto found = lookUp(path);
      if (!found) {
        if (IsApiErrorCode(found.error(), 1)) log->Errorf("Cache deletion target path is not a directory: %s", path);
        return ErrorResult(found.error());
      }
      // Kept relative, because osRemoveAll opens the path from the data directory again.
      if (*found) existing.push_back(path.substr(dataDir_.size() + 1));
    }
    // A dry run answers with a bare JSON null; a real run replaces it with the quoted task id.
    std::string taskId = "null";
    if (!input_.DryRun) {
      auto task = taskManager_->NewTask(caller_.User->Id);
      if (!task) return ErrorResult(task.error());
      taskId = util::JSONQuote((*task)->Id);
      // Everything is captured by value and `this` is not, since the endpoint may be gone before
      // the work is done. That is also why deleteCache is static.
      util::Detach([log, t = *task, db = store_, user = caller_.User, in = input_, paths = cachePaths_,
                   existing = std::move(existing), dataDir = dataDir_] {
        deleteCache(*log, *t, *db, user, in, paths, existing, dataDir);
      });
    }
    ApiResult r;
    r.Json = RawJSONValue("{\"language\":" + util::JSONQuote(input_.Language) +
                          ",\"version\":" + util::JSONQuote(input_.Version) +
                          ",\"image_name\":" + util::JSONQuote(input_.ImageName) + ",\"task_id\":" + taskId + "}");
    return r;
  }

 private:
  // Whether the candidate is a directory to remove, reached from the data
  // directory without passing a link: a link on the way or as the
  // candidate is no cache location, a plain file is API error 1.
  Result<bool> lookUp(const std::string& path) const {
    const std::string rel = path.substr(dataDir_.size() + 1);
    auto parent = util::OpenDirBeneath(dataDir_, util::DirPath(rel));
    if (!parent) {
      // A missing directory on the way means there is no cache. ENOTDIR means that something on
      // the way is a link or a file, which makes the path no cache location.
      const int err = util::ErrnoOf(parent.error());
      if (err == ENOENT) return false;
      if (err == ENOTDIR) return Unexpected(notACacheLocation());
      return Unexpected(parent.error());
    }
    struct stat st {};
    // Looks at the name inside the directory just opened and does not follow it, so a link is seen
    // as a link and refused below.
    if (::fstatat(parent->get(), util::BasePath(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      return Unexpected(util::NewPathError("lstat", path, errno));
    }
    if (S_ISLNK(st.st_mode)) return Unexpected(notACacheLocation());
    if (!S_ISDIR(st.st_mode)) return Unexpected(NewApiUserErrorWithCustomMessage(1, "Cache is not a directory"));
    return true;
  }

  // Runs after the response has gone out, so the task is the client's only source for the outcome,
  // and each way out reports either failure or success. The first failure stops the loop:
  // directories removed before it stay removed, and no audit entry is written.
  static void deleteCache(zqlog::Logger& log, ::halyard::tasks::Task& task, store::Store& db,
                          const store::UserRecord& user, const deleteInputDTO& in,
                          const std::vector<std::string>& cachePaths, const std::vector<std::string>& existing,
                          const std::string& dataDir) {
    log.Infof("Deleting runtime cache...");
    for (const std::string& rel : existing) {
      task.Infof("Deleting cache path: %s", util::JoinPath(dataDir, rel));
      if (Status s = osRemoveAll(dataDir, rel); !s) {
        log.Errorf("Failed to delete runtime cache: %s", s.error());
        task.ReportFailed(s.error());
        return;
      }
    }
    // Reached only when all removals went through. cachePaths names each candidate, including
    // those lookUp did not find.
    auditing::AuditByUser(db, user, store::AuditAction::DeleteRuntimeCache, {}, in.Language, in.Version,
                          in.ImageName, cachePaths);
    log.Infof("Successfully deleted runtime cache");
    task.Infof("Successfully deleted runtime cache");
    task.ReportSucceeded();
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<::halyard::tasks::Manager> taskManager_;
  apicontext::DemandsCorrelationID correlation_;
  deleteInputDTO input_;
  std::string dataDir_;
  std::vector<std::string> cachePaths_;
};

}  // namespace

// R caches come first, then Python. An error in either tree fails the whole call, so callers never
// get a partial list.
Result<std::vector<runtimeCache>> FindCaches(const std::string& dataDir) {
  const std::string clean = util::CleanPath(dataDir);
  HY_TRY_ASSIGN(std::vector<runtimeCache> caches, walkRoot(Language::kR, clean, kStowawayRel));
  HY_TRY_ASSIGN(std::vector<runtimeCache> python, walkRoot(Language::kPython, clean, kPythonCacheRel));
  // pip and uv can both hold 3.10.4 for the same image, which the walk reports as two equal
  // entries. Only the first is kept, in walk order.
  std::vector<runtimeCache> seen;
  for (runtimeCache& c : python) {
    if (std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
    seen.push_back(c);
    caches.push_back(std::move(c));
  }
  return caches;
}

// Creates an endpoint per call because endpoints carry request state. The data directory is fixed
// here, whereas the delete endpoint reads it from the configuration on each request.
router::invoker::LayeredEndpointFactory NewListFactory(bool cacheManagementEnabled, std::string dataDir) {
  return [cacheManagementEnabled, dataDir]() -> std::unique_ptr<LayeredEndpoint> {
    return std::make_unique<listCachesEndpoint>(cacheManagementEnabled, dataDir);
  };
}

router::invoker::LayeredEndpointFactory NewDeleteFactory(bool cacheManagementEnabled,
                                                         std::shared_ptr<store::Store> store,
                                                         std::shared_ptr<::halyard::tasks::Manager> taskManager) {
  // The captured pointers keep store and task manager alive for as long as the factory exists;
  // each endpoint takes its own references.
  return [cacheManagementEnabled, store, taskManager]() -> std::unique_ptr<LayeredEndpoint> {
    return std::make_unique<deleteCachesEndpoint>(cacheManagementEnabled, store, taskManager);
  };
}

}  // namespace halyard::api::system::caches::runtime::v1
