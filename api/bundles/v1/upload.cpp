/*
 * Serves the upload of a bundle to an app, from a raw request body, a multipart form or a URL to
 * fetch. The Check methods gather the caller, the app and the input into members, and Handle
 * relies on them having succeeded, in particular on having either bundleUrl_ or bundleReader_.
 * Handle then creates the bundle row, writes and extracts the archive, and stores digests,
 * metadata and the updated time in one transaction. Input that can be judged early is refused
 * before the row exists.
 */
#include <sys/stat.h>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/bundles/v1/bundle_dto.h"
#include "api/bundles/v1/bundles.h"
#include "api/bundles/v1/fetch.h"
#include "api/bundles/v1/internal/common.h"
#include "api/bundles/v1/multipart.h"
#include "auditing/audit.h"
#include "config/configuration.h"
#include "store/apps.h"
#include "store/bundles.h"
#include "store/git_records.h"
#include "store/identity_config.h"
#include "util/archive.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/outbound_guard.h"
#include "util/url.h"

namespace halyard::api::bundles::v1 {
namespace {

using ::halyard::bundles::ExtractError;
using ::halyard::bundles::WriteError;
using internal::ErrorResult;

// Marks an oversized file inside this code. It is recognised with errors::Is and exchanged for the
// error of tooLarge(), which carries the limit, before the client sees it.
const Error kTooLarge = errors::New("bundle too large");

// The settings one request works with. A maxSize of 0 switches off the size checks made here and
// in the form parser; the default fetchTimeout is 10 minutes.
struct limits {
  int64_t maxSize = 0;
  std::chrono::milliseconds fetchTimeout{600000};
  std::string tempDir = "/tmp";
};

// Read once per request, in CheckInputLoads, so that all later steps of a request use the same
// values. The defaults stay when there is no configuration, and "/tmp" also when TempDir is empty.
limits currentLimits() {
  limits l;
  if (auto cfg = config::Config()) {
    l.maxSize = cfg->Applications.BundleMaxSize.Get();
    l.fetchTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg->Applications.BundleFetchTimeout.chrono());
    if (!cfg->Server.TempDir.empty()) l.tempDir = cfg->Server.TempDir;
  }
  return l;
}

Error tooLarge(int64_t max) {
  return NewApiUserErrorWithCustomMessage(134, Sprintf("The bundle is larger than the maximum of %d bytes", max));
}

// The client's metadata names as stored.
std::string storedName(const std::string& name) {
  // Names outside this list are stored as they come, which is why refusedName has to know the
  // stored spellings too.
  if (name == "source") return "BundleSource";
  if (name == "source_repo") return "BundleSourceRepo";
  if (name == "source_branch") return "BundleSourceBranch";
  if (name == "source_commit") return "BundleSourceCommit";
  return name;
}

// The digests are computed from the archive. Both spellings are refused: storedName would pass
// "BundleArchiveMD5" through unchanged, and Handle writes the client's metadata after the digests,
// under the same key.
bool refusedName(const std::string& name) {
  return name == "archive_md5" || name == "archive_sha1" || name == "BundleArchiveMD5" || name == "BundleArchiveSHA1";
}

// Only http and https are fetched: anything else is the caller's mistake,
// told before a bundle row exists.
Result<std::string> checkURL(const std::string& raw) {
  auto u = util::ParseRequestURI(raw);
  if (!u) return Unexpected(NewApiUserErrorWithCustomMessage(232, u.error().Message()));
  if (u->Scheme.empty()) {
    return Unexpected(NewApiUserErrorWithCustomMessage(232, "bundle URLs must be absolute http or https URLs"));
  }
  if (u->Scheme != "http" && u->Scheme != "https") {
    return Unexpected(
        NewApiUserErrorWithCustomMessage(232, Sprintf("bundle URLs must use http or https, not %q", u->Scheme)));
  }
  return u->String();
}

// Holds the state of a single request; the factory makes a new object on each call.
class uploadEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  uploadEndpoint(std::shared_ptr<store::Store> cstore, std::shared_ptr<permissions::PermissionChecker> pc,
                 std::shared_ptr<::halyard::apps::runas::OwnersService> owners,
                 std::shared_ptr<::halyard::bundles::ArchivistFactory> archivists)
      : store_(std::move(cstore)), pc_(std::move(pc)), owners_(std::move(owners)), archivists_(std::move(archivists)) {}

  // Sets up the logger that Handle passes to the archivist.
  Status CheckEnvironment(const Context& ctx) override { return correlation_.Setup(ctx); }
  Status CheckUser(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    if (user_.Role.LessThan(auth::authroles::AuthRolePublisher)) return Unexpected(NewApiUserError(22));
    return Ok();
  }
  // Needs user_ from CheckUser. The permission check comes before the locked and git checks, so a
  // caller who fails it is told neither state.
  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    HY_TRY_ASSIGN(app_, store::GetAppByGuid(*store_, guid_.GUID));
    HY_TRY(pc_->CheckAppPermissions(app_.Id, store::storetypes::VariantId(0), user_.User, user_.Role,
                                    auth::AuthPrivilege::UploadBundles, auth::authroles::AppRole::Editor, 21));
    if (app_.Locked) return Unexpected(NewApiUserError(222));
    // Here success is the refusal: an app for which a git record is found takes no uploads.
    if (store::GetGitRecordByAppId(*store_, app_.Id)) return Unexpected(NewApiUserError(144));
    return Ok();
  }
  // Decides where the archive comes from. A multipart body is taken apart by parseMultipartUpload;
  // any other body is the archive itself, unless the query names a URL, in which case the body is
  // not used.
  Status CheckInputLoads(const Context& ctx) override {
    limits_ = currentLimits();
    auto query = apicontext::QueryValues(ctx);
    const bool queryURL = query && query->count("url") && !(*query)["url"].empty();
    if (queryURL) {
      HY_TRY_ASSIGN(bundleUrl_, checkURL((*query)["url"].front()));
    }
    auto raw = apicontext::RawRequest(ctx);
    const std::string contentType = raw ? raw->Header.Get("Content-Type") : "";
    // Empty when the request carries no checksum.
    md5sum_ = apicontext::RequestContentChecksum(ctx).value_or("");
    // Refused before a bundle row exists.
    if (auto length = apicontext::RequestContentLength(ctx); length && limits_.maxSize > 0 && *length > limits_.maxSize) {
      return Unexpected(tooLarge(limits_.maxSize));
    }
    HY_TRY_ASSIGN(auto body, apicontext::RequestBody(ctx));
    if (contentType.starts_with("multipart/form-data")) return parseMultipartUpload(*body, contentType, queryURL);
    // Keeps the rule Handle depends on: without a URL there is a reader.
    if (bundleUrl_.empty()) bundleReader_ = body;
    return Ok();
  }

  // Resolves the owners first, so that a failure there leaves no bundle row. From the row's
  // creation up to the transaction, each failure returns with the row still lacking its stored
  // updated time.
  ApiResult Handle() override {
    auto owners = owners_->NewOwnersForSetup(app_.Id, app_.RunAs.Valid ? app_.RunAs.String : "", app_.AppMode);
    if (!owners) return ErrorResult(owners.error());
    store::BundleRecord bundle;
    bundle.AppId = app_.Id;
    bundle.CreatedTime = store::IdentityNow();
    // The row comes before the archive because the archivist is made for bundle.Id.
    if (Status s = store::CreateBundleRecord(*store_, bundle); !s) return ErrorResult(s.error());
    std::unique_ptr<io::Reader> fetched;
    if (!bundleUrl_.empty()) {
      auto f = FetchURL(bundleUrl_, limits_.fetchTimeout);
      if (!f) {
        // A refused address and a bad status are reported as errors about the URL, 232 and 233;
        // other fetch failures are passed on as they are.
        if (const auto* refusal = errors::As<util::OutboundRefusal>(f.error())) {
          return ErrorResult(NewApiUserErrorWithCustomMessage(232, refusal->Message()));
        }
        if (errors::Is(f.error(), ErrFetchStatus)) return ErrorResult(NewApiUserError(233));
        return ErrorResult(f.error());
      }
      fetched = std::move(*f);
    }
    // fetched must stay alive until WriteBundle has read the stream, as input only refers to it.
    io::Reader& input = fetched ? *fetched : *bundleReader_;
    auto archivist = archivists_->NewArchivistWithLogger(correlation_.CorrelationIDLogger, app_, bundle.Id);
    auto digests = archivist->WriteBundle(input, md5sum_, limits_.maxSize);
    // The size errors are tested first, so that an archive found too large while being read gets
    // the same answer as one refused by its Content-Length. Write errors share code 134 but keep
    // their own text.
    if (!digests) {
      if (errors::Is(digests.error(), ::halyard::bundles::ErrArchiveTooLarge) ||
          errors::Is(digests.error(), kTooLarge)) {
        return ErrorResult(tooLarge(limits_.maxSize));
      }
      if (errors::As<WriteError>(digests.error()) != nullptr) {
        return ErrorResult(NewApiUserErrorWithCustomMessage(134, digests.error().Message()));
      }
      return ErrorResult(digests.error());
    }
    if (Status s = archivist->ExtractBundle(); !s) {
      if (const auto* e = errors::As<ExtractError>(s.error())) {
        return ErrorResult(NewApiUserErrorWithCustomMessage(135, e->Message()));
      }
      return ErrorResult(s.error());
    }
    // Runs after the extraction, since the files have to exist before their permissions can be
    // set.
    if (Status s = archivist->FixupPermissions(*owners); !s) return ErrorResult(s.error());
    struct stat st {};
    if (::stat(archivist->SourceArchive().c_str(), &st) != 0) {
      return ErrorResult(util::NewPathError("stat", archivist->SourceArchive(), errno));
    }
    // The updated time is the archive's modification time, not the current clock. Seconds and
    // nanoseconds are added up: tv_sec 100 with tv_nsec 250000000 gives 100.25 s after the epoch,
    // cut to the resolution of TimePoint.
    bundle.UpdatedTime = store::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec)) +
                         std::chrono::duration_cast<store::TimePoint::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    const int64_t size = st.st_size;
    // The updated time marks the upload as finished (start-up removes the
    // bundles without one), so it lands with the digests and the metadata.
    Status stored = store::InTransaction(*store_, [&](store::Store& tx) -> Status {
      // A failure of any step in this function is returned from it, so the record, the digests and
      // the client's metadata are not left half stored.
      HY_TRY(store::UpdateBundleRecord(tx, bundle));
      if (Status s = store::SetBundleMetadata(tx, bundle.Id, "BundleArchiveMD5", digests->MD5); !s) {
        return Unexpected(Errorf("failed to set bundle archive md5: %w", s.error()));
      }
      if (Status s = store::SetBundleMetadata(tx, bundle.Id, "BundleArchiveSHA1", digests->SHA1); !s) {
        return Unexpected(Errorf("failed to set bundle archive sha1: %w", s.error()));
      }
      // Runs in key order, and capitals sort before small letters: if a client sends both
      // "BundleSource" and "source", which share one stored name, "source" is written last.
      for (const auto& [name, value] : metadata_) {
        const std::string stored = storedName(name);
        if (Status s = store::SetBundleMetadata(tx, bundle.Id, stored, value); !s) {
          return Unexpected(Errorf("failed to set bundle metadata '%s': %w", stored, s.error()));
        }
      }
      return Ok();
    });
    if (!stored) return ErrorResult(stored.error());
    // Reached only after the transaction succeeded, so failed uploads are not audited here.
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::UploadBundle, {{"subject", &app_}, {"object", &bundle}},
                          bundle.Id.Int64(), app_.Guid.String(), app_.AuditIdentifier(), size);
    // Read back from the store, so the reply shows stored names such as BundleSource, not the
    // client's source, and includes the digests.
    auto meta = store::GetAllBundleMetadata(*store_, bundle.Id);
    if (!meta) return ErrorResult(Errorf("failed to get bundle metadata: %w", meta.error()));
    ::halyard::bundles::ExtendedBundle e;
    e.Bundle = bundle;
    e.Size = store::NullInt64{size, true};
    e.AppGUID = app_.Guid;
    e.Metadata = std::move(*meta);
    return internal::JSONResult(BundleOutputJSON(e));
  }

 private:
  // Accepts exactly one source: an archive file, a url field or the url of the query. It then sets
  // bundleUrl_ or bundleReader_ to match and collects the metadata. All refusals here happen
  // before a bundle row exists.
  Status parseMultipartUpload(io::Reader& body, const std::string& contentType, bool queryURL) {
    auto parsed = ParseMultipartForm(body, contentType, limits_.tempDir, kMultipartMemory, limits_.maxSize, kTooLarge);
    if (!parsed) {
      // Only the size error keeps its meaning; other parse failures get code 25 with a fixed text.
      if (errors::Is(parsed.error(), kTooLarge)) return Unexpected(tooLarge(limits_.maxSize));
      return Unexpected(NewApiUserErrorWithCustomMessage(25, "Failed to parse multipart form data"));
    }
    // Kept as a member because a reader over an in-memory archive refers to the form's own string,
    // which Handle reads later.
    form_ = std::move(*parsed);
    // A missing field and an empty one both give "", so an empty url next to an archive does not
    // count as a second source.
    auto first = [&](const char* name) -> std::string {
      auto it = form_->Values.find(name);
      return it == form_->Values.end() || it->second.empty() ? "" : it->second.front();
    };
    const std::string formURL = first("url");
    const bool archive = form_->HasFile("archive");
    if (queryURL && !formURL.empty()) {
      return Unexpected(NewApiUserErrorWithCustomMessage(25, "Cannot provide 'url' as both query parameter and form field"));
    }
    if (archive && (queryURL || !formURL.empty())) {
      return Unexpected(NewApiUserErrorWithCustomMessage(25, "Cannot provide both 'archive' and 'url' in multipart upload"));
    }
    if (!archive && !queryURL && formURL.empty()) {
      return Unexpected(
          NewApiUserErrorWithCustomMessage(12, "Must provide either 'archive' file or 'url' field in multipart upload"));
    }
    // With a query URL, CheckInputLoads has already set bundleUrl_.
    if (!queryURL) {
      if (!formURL.empty()) {
        HY_TRY_ASSIGN(bundleUrl_, checkURL(formURL));
      } else {
        auto reader = form_->OpenFile("archive");
        if (!reader) return Unexpected(Errorf("failed to open uploaded archive: %w", reader.error()));
        bundleReader_ = *reader;
      }
    }
    const std::string meta = first("metadata");
    if (meta.empty()) return Ok();
    auto metaJSON = util::ParseJSON(meta);
    // A JSON null is accepted and means no metadata; arrays, numbers and strings are refused.
    if (!metaJSON || !(metaJSON->is_object() || metaJSON->is_null())) {
      return Unexpected(NewApiUserErrorWithCustomMessage(25, "Invalid JSON in metadata field"));
    }
    const nlohmann::json& json = *metaJSON;
    if (json.is_null()) return Ok();
    for (auto it = json.begin(); it != json.end(); ++it) {
      if (refusedName(it.key())) {
        return Unexpected(NewApiUserErrorWithCustomMessage(
            25, Sprintf("Metadata field '%s' is not allowed. Archive hash fields are computed from the uploaded "
                        "archive and cannot be supplied by the user.",
                        it.key())));
      }
      // Strings are stored without their quotes, other values as JSON text: "main" becomes main, 5
      // becomes 5 and {"a":1} stays {"a":1}.
      metadata_[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
    }
    return Ok();
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<permissions::PermissionChecker> pc_;
  std::shared_ptr<::halyard::apps::runas::OwnersService> owners_;
  std::shared_ptr<::halyard::bundles::ArchivistFactory> archivists_;
  apicontext::DemandsCorrelationID correlation_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  store::AppRecord app_;
  limits limits_;
  std::string md5sum_;
  std::string bundleUrl_;
  std::shared_ptr<io::Reader> bundleReader_;
  std::unique_ptr<MultipartForm> form_;
  std::map<std::string, std::string> metadata_;
};

}  // namespace

LayeredEndpointFactory NewUploadEndpointFactory(std::shared_ptr<store::Store> cstore,
                                                std::shared_ptr<permissions::PermissionChecker> pc,
                                                std::shared_ptr<::halyard::apps::runas::OwnersService> owners,
                                                std::shared_ptr<::halyard::bundles::ArchivistFactory> archivists) {
  // The lambda holds its own copies of the shared pointers, so the services live as long as the
  // factory does.
  return [=] { return std::make_unique<uploadEndpoint>(cstore, pc, owners, archivists); };
}

}  // namespace halyard::api::bundles::v1
