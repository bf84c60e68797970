// Former home of the UTF-8 helpers, kept so that existing callers of
// halyard::internal::DecodeRune and friends compile; new code includes
// util/utf8.h.
#pragma once

#include "util/utf8.h"

namespace halyard::internal {
using util::AppendRune;
using util::DecodedRune;
using util::DecodeRune;
using util::IsPrint;
using util::kRuneError;
using util::Quote;
using util::QuoteRune;
using util::RuneCount;
}  // namespace halyard::internal
