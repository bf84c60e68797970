#include "services/content/static/customizer.h"

#include "manifest/manifest.h"

namespace halyard::services::content::staticsite {
namespace {

class customizer final : public ondisk::Customizer {
 public:
  customizer(std::shared_ptr<ondisk::ResourceInstrument> instrument, std::shared_ptr<zqlog::Logger> logger)
      : instrument_(std::move(instrument)), logger_(std::move(logger)) {}

  void EmitEvent(const RequestEnv&) override {}
  Result<std::string> GetDefaultFileName(const std::string& dir) override {
    HY_TRY_ASSIGN(auto m, manifest::ReadManifest(dir + "/manifest.json"));
    return m.Metadata.PrimaryHtml;
  }
  std::string GetTargetDir(const RequestEnv& env) override { return env.AppSpec->AppDir; }
  void Instrument(const RequestEnv& env, const http::Request& r) override {
    if (auto s = instrument_->Hit(env, r); !s) {
      logger_->Errorf("Cannot write out static resource hit, %s, continuing, error: %s", env.AppSpec->ShortName,
                      s.error());
    }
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
