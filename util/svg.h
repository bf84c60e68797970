// Recognising SVG images, which are served and embedded differently from
// other images.
#pragma once

#include <string_view>

#include "util/errors.h"

namespace halyard::util {

// Whether the file at image_path starts with "<svg" or sniffs as XML ("<?xml"
// after optional white space). Only the first 512 bytes are read. Open and
// read failures are returned; an empty file fails with io::ErrEOF.
[[nodiscard]] Result<bool> IsSVG(std::string_view image_path);

}  // namespace halyard::util
