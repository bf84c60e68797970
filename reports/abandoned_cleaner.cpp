/*
 * Deletes the private directory that an unfinished render job left behind, after checking that the
 * path in the job's attachment lies directly in that job's variant directory. The path is reduced
 * to a bare name, which is then examined and removed relative to an open descriptor of the variant
 * directory. Only an unreadable attachment is returned to the caller; a refused or failed removal
 * is logged and the call still succeeds. A directory that is already gone counts as done, so the
 * call can be repeated.
 */
#include "reports/abandoned_cleaner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "job/jobutil/jobutil.h"
#include "reports/output.h"
#include "reports/render_dirs.h"
#include "util/dir_at.h"
#include "util/dirtree.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"

namespace halyard::reports {
namespace {

Result<reportJobState> readJobState(const std::string& jobDir) {
  HY_TRY_ASSIGN(nlohmann::json attachment, job::jobutil::ReadAttachment(jobDir));
  const auto dir = attachment.find("output_dir");
  // A null output_dir is accepted and becomes an empty path, which removeOutput later refuses. A
  // missing key, another type or an attachment that is not an object is an error.
  if (dir == attachment.end() || !(dir->is_string() || dir->is_null())) {
    return Unexpected(Errorf("attachment of %s has no output_dir text", jobDir));
  }
  return reportJobState{dir->is_string() ? dir->get<std::string>() : ""};
}

// The name of outputDir inside variantDir when it is one of a render's
// private directories there; empty otherwise.
std::string privateDirName(const std::string& variantDir, const std::string& outputDir) {
  if (outputDir.empty() || outputDir.front() != '/') return "";
  const std::string cleaned = util::CleanPath(outputDir);
  // The parent must match exactly: for variant directory /v, "/v/temp.output.7" passes, while
  // "/v/temp.output.7/sub" and "/w/temp.output.7" do not.
  if (util::CleanPath(util::DirPath(cleaned)) != util::CleanPath(variantDir)) return "";
  const std::string name = util::BasePath(cleaned);
  for (const char* prefix : {"temp.output.", "temp.source."}) {
    // The name must be longer than the prefix, so a bare "temp.output." is refused.
    if (name.size() > std::char_traits<char>::length(prefix) && name.starts_with(prefix)) return name;
  }
  return "";
}

class abandonedReportCleaner final : public job::finalize::ReportsCleaner {
 public:
  explicit abandonedReportCleaner(std::shared_ptr<zqlog::Logger> logger) : logger_(std::move(logger)) {}

  Status CleanupAbandonedReport(const job::finalize::UnfinishedJob& job) override {
    const store::JobRecord& r = job.record;
    std::shared_ptr<zqlog::Logger> lgr =
        logger_->WithFields({{"content", r.AppId}, {"bundle", r.BundleId.Int64()}, {"variant", r.VariantId.Int64()}});
    Result<reportJobState> state = readJobState(job.jobDirectory);
    if (!state) {
      lgr->Errorf("Failed to retrieve attachment from job: %v: %v", r.Key.String(), state.error());
      return Unexpected(state.error());
    }
    lgr->Infof("Cleaning job %s left over from previous Halyard process", r.Key.String());
    if (Status st = removeOutput(r, state->OutputDir); !st) {
      lgr->Errorf("Failed to remove output directory %s: %s", state->OutputDir, st.error());
    }
    return Ok();
  }

 private:
  // Through the variant directory's descriptor, so no link on the way or
  // in the place of the directory redirects the removal.
  static Status removeOutput(const store::JobRecord& r, const std::string& outputDir) {
    const std::string variantDir = GetVariantOutputDir(r.AppId, r.VariantId.Int64());
    const std::string name = privateDirName(variantDir, outputDir);
    if (name.empty()) {
      return Unexpected(Errorf("refusing to remove %q: not a render's directory in %s", outputDir, variantDir));
    }
    Result<util::DirFd> dir = util::OpenDirBeneath(variantDir, "");
    if (!dir) {
      // Without a variant directory there is nothing left to remove, so ENOENT is success; other
      // failures are returned.
      if (const auto* pe = errors::As<util::PathError>(dir.error()); pe != nullptr && pe->Errno() == ENOENT) return Ok();
      return Unexpected(dir.error());
    }
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW examines the entry itself, so a symbolic link put in the directory's
    // place fails the S_ISDIR check below instead of being judged by its target.
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Ok();
      return Unexpected(util::NewPathError("lstat", outputDir, errno));
    }
    if (!S_ISDIR(st.st_mode)) return Unexpected(Errorf("refusing to remove %q: not a directory", outputDir));
    return util::RemoveAllAt(dir->get(), name, outputDir);
  }

  std::shared_ptr<zqlog::Logger> logger_;
};

}  // namespace

std::shared_ptr<job::finalize::ReportsCleaner> NewAbandonedReportCleaner(std::shared_ptr<zqlog::Logger> logger) {
  return std::make_shared<abandonedReportCleaner>(std::move(logger));
}

std::shared_ptr<job::finalize::ReportsCleaner> DefaultAbandonedReportCleaner() {
  return NewAbandonedReportCleaner(zqlog::DefaultLogger());
}

}  // namespace halyard::reports
