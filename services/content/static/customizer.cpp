#include "services/content/static/customizer.h"

#include <sys/stat.h>

#include "manifest/manifest.h"
#include "util/blocking.h"
#include "util/file_info.h"
#include "util/recent_keys.h"

namespace halyard::services::content::staticsite {
namespace {

class customizer final : public ondisk::Customizer {
 public:
  customizer(std::shared_ptr<ondisk::ResourceInstrument> instrument, std::shared_ptr<zqlog::Logger> logger)
      : instrument_(std::move(instrument)), logger_(std::move(logger)) {}

  Status EmitEvent(const RequestEnv&) override { return {}; }
  Result<std::string> GetDefaultFileName(const std::string& dir) override {
    std::string path = dir + "/manifest.json";
    // Every request asks, and a manifest is written once at the deploy: each
    // thread keeps the answers of the manifests it read last, by the status
    // the file had, and reads one again only when its status changed.
    struct kept {
      struct stat st {};
      std::string primary;
    };
    thread_local util::RecentKeys<std::string, kept, 4> memo;
    struct stat st {};
    const bool statted = ::stat(path.c_str(), &st) == 0;
    kept* k = statted ? memo.Find(path) : nullptr;
    if (k != nullptr && util::SameFile(k->st, st)) return k->primary;
    HY_TRY_ASSIGN(auto m, manifest::ReadManifest(path));
    // Judged after the read, as a rewrite in place within the tick of the
    // status leaves the status as it is.
    if (statted && util::StatusSettled(st.st_ctim)) {
      if (k != nullptr) {
        *k = kept{st, m.Metadata.PrimaryHtml};
      } else {
        memo.Put(std::move(path), kept{st, m.Metadata.PrimaryHtml});
      }
    }
    return std::move(m.Metadata.PrimaryHtml);
  }
  std::string GetTargetDir(const RequestEnv& env) override { return env.AppSpec->AppDir; }
  Status Instrument(const RequestEnv& env, const http::Request& r) override {
    if (auto s = instrument_->Hit(env, r); !s) {
      if (errors::Is(s.error(), util::ErrWouldBlock)) return s;
      logger_->Errorf("Cannot write out static resource hit, %s, continuing, error: %s", env.AppSpec->ShortName,
                      s.error());
    }
    return {};
  }
  bool Prohibited(std::string_view dest) override { return dest == "/manifest.json"; }

 private:
  std::shared_ptr<ondisk::ResourceInstrument> instrument_;
  std::shared_ptr<zqlog::Logger> logger_;
};

}  // namespace

std::shared_ptr<ondisk::Customizer> NewCustomizer(std::shared_ptr<ondisk::ResourceInstrument> instrument,
                                                  std::shared_ptr<zqlog::Logger> logger) {
  return std::make_shared<customizer>(std::move(instrument), std::move(logger));
}

}  // namespace halyard::services::content::staticsite
