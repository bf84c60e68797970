/*
 * Fits the on-disk content handler to rendered reports: it locates a rendering's directory and
 * default file, records the visit and emits the hit event. The directory follows from the ids in
 * the request's AppSpec. Where the thread must not wait, recording and emitting can return
 * ErrWouldBlock, which leaves the caller to repeat them from one that may.
 */
#include "services/content/rendered/customizer.h"

#include "metrics/events/event.h"
#include "reports/output.h"
#include "util/blocking.h"
#include "util/fmt.h"

namespace halyard::services::content::rendered {
namespace {

class customizer final : public ondisk::Customizer {
 public:
  customizer(std::shared_ptr<ondisk::ResourceInstrument> instrument, std::shared_ptr<metrics::events::Emitter> emitter,
             std::shared_ptr<zqlog::Logger> logger)
      : instrument_(std::move(instrument)), emitter_(std::move(emitter)), logger_(std::move(logger)) {}

  Status EmitEvent(const RequestEnv& env) override {
    // Without an emitter there is nothing to send, so this succeeds even in a non-blocking scope.
    if (!emitter_) return {};
    // A send into the bus waits while the bus is busy.
    if (util::InNonBlockingScope()) return Unexpected(util::ErrWouldBlock);
    const auto& spec = *env.AppSpec;
    // Item 12 with variant 3 has the source id "12.3".
    metrics::events::EventSource source{"report", Sprintf("%d.%d", spec.Id, spec.VariantId.Underlying())};
    // Reached only where waiting is allowed. A call turned away above has sent nothing, so
    // repeating it does not emit the event twice.
    emitter_->Emit(metrics::events::NewReportHitEvent(source, spec.Id, spec.Mode));
    return {};
  }
  Result<std::string> GetDefaultFileName(const std::string& dir) override { return reports::GetOutputFileName(dir); }
  std::string GetTargetDir(const RequestEnv& env) override {
    const auto& spec = *env.AppSpec;
    return reports::GetRenderingDir(spec.Id, spec.VariantId.Underlying(), spec.RenderingId.Underlying());
  }
  Status Instrument(const RequestEnv& env, const http::Request& r) override {
    if (auto s = instrument_->XDMHit(env, r); !s) {
      // Passed on because the visit is not recorded yet and can be tried again. Any other failure
      // is logged and dropped, so that it does not keep the document from the reader.
      if (errors::Is(s.error(), util::ErrWouldBlock)) return s;
      logger_->Errorf("Cannot write out XDM resource hit, %s, continuing, error: %s", env.AppSpec->ShortName,
                      s.error());
    }
    return {};
  }
  // Compares the whole of dest, leading slash included.
  bool Prohibited(std::string_view dest) override { return dest == "/.index"; }

 private:
  std::shared_ptr<ondisk::ResourceInstrument> instrument_;
  std::shared_ptr<metrics::events::Emitter> emitter_;
  std::shared_ptr<zqlog::Logger> logger_;
};

}  // namespace

std::shared_ptr<ondisk::Customizer> NewCustomizer(std::shared_ptr<ondisk::ResourceInstrument> instrument,
                                                  std::shared_ptr<metrics::events::Emitter> emitter,
                                                  std::shared_ptr<zqlog::Logger> logger) {
  return std::make_shared<customizer>(std::move(instrument), std::move(emitter), std::move(logger));
}

}  // namespace halyard::services::content::rendered
