/*
 * Gives a target variant its own copy of the source's active rendering. The steps build on each
 * other: a new row supplies the id, the id names the directory, and only a rendering with its
 * files in place is activated. Each failure ends the copy with a message naming the ids involved.
 */
#include "api/variants/rendering_copy.h"

#include <utility>

#include "store/renderings.h"
#include "util/fmt.h"

namespace halyard::api::variants {
namespace {

using store::storetypes::RenderingId;

class defaultRenderingCopier final : public RenderingCopier {
 public:
  defaultRenderingCopier(std::shared_ptr<store::Store> store,
                         std::shared_ptr<reports::RenderingDirectoryCopier> directories)
      : store_(std::move(store)), directories_(std::move(directories)) {}

  Status CopyRendering(const store::Variant& source, store::Variant& target) override {
    // A source without an active rendering is a success, and the target is left as it was.
    if (!source.ActiveRenderingId.Valid) return Ok();
    const int64_t sourceId = source.ActiveRenderingId.Int64;
    auto rendering = store::GetRendering(*store_, RenderingId(sourceId));
    if (!rendering) {
      return Unexpected(Errorf("Unable to load source rendering %d: %s", sourceId, rendering.error().Message()));
    }
    store::Rendering copy = *rendering;
    // Id 0 marks the row as new. Bundle, time and duration stay those of the source, and so does
    // the app id, so both variants have to belong to the same app.
    copy.Id = RenderingId(0);
    copy.VariantId = target.Id;
    if (Status s = store::CreateRendering(*store_, copy); !s) {
      return Unexpected(Errorf("Unable to create copy of rendering %d: %s", sourceId, s.error().Message()));
    }
    // Runs before activation, so the target is not pointed at a rendering whose files are still
    // missing.
    if (Status s = directories_->CopyRenderingDirectory(source.AppId, rendering->VariantId, rendering->Id, copy.VariantId,
                                                        copy.Id);
        !s) {
      return Unexpected(Errorf("Unable to copy directory for rendering %d into rendering %d: %s", sourceId,
                               copy.Id.Int64(), s.error().Message()));
    }
    if (Status s = store::ActivateRendering(*store_, copy); !s) {
      return Unexpected(Errorf("Unable to activate rendering %d for variant %d: %s", copy.Id.Int64(),
                               target.Id.Int64(), s.error().Message()));
    }
    // Activation changes the store and not the caller's record, so the row is read again.
    auto refreshed = store::GetVariant(*store_, target.Id);
    if (!refreshed) {
      return Unexpected(Errorf("Unable to fetch variant %d after activating rendering %d: %s", target.Id.Int64(),
                               copy.Id.Int64(), refreshed.error().Message()));
    }
    // The caller's record is assigned only here, so after any error above it still holds its
    // earlier values.
    target = std::move(*refreshed);
    return Ok();
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<reports::RenderingDirectoryCopier> directories_;
};

}  // namespace

std::shared_ptr<RenderingCopier> NewRenderingCopier(std::shared_ptr<store::Store> store,
                                                    std::shared_ptr<reports::RenderingDirectoryCopier> directories) {
  return std::make_shared<defaultRenderingCopier>(std::move(store), std::move(directories));
}

}  // namespace halyard::api::variants
