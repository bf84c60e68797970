// Reading a bundle's stored controls for the controls and parameters
// endpoints.
#pragma once

#include <cstddef>
#include <memory>

#include "parameters/controls.h"
#include "store/null_types.h"

namespace halyard::parameters {

// The largest .controls.json read; a larger file is an ErrControlsRead.
inline constexpr size_t kMaxControlsFileSize = size_t(16) << 20;

class ControlsFileReader {
 public:
  virtual ~ControlsFileReader() = default;
  // The controls in appDir/.controls.json, appDir being the content's
  // AppDir(). No directory: ErrAppDirInvalid. No file: the PathError that
  // util::IsNotExist recognises, not an ErrControlsRead. Anything else that
  // stops the read (a link, a non-regular file, one over
  // kMaxControlsFileSize, bad content) is an ErrControlsRead.
  [[nodiscard]] virtual Result<Controls> Read(const store::NullString& appDir) const = 0;
};

// The file is opened beneath the bundle directory without following links:
// extraction and every process of the content's account write there.
std::shared_ptr<const ControlsFileReader> NewControlsFileReader();

}  // namespace halyard::parameters
