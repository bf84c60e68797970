// The paging package's error values, for API layers that check paging
// parameters before they call the store.
#pragma once

#include "util/errors.h"

namespace halyard::store::paging {

// "first parameter cannot be used with previous, next, or last".
extern const Error FirstError;
// "previous and next parameters cannot be used together".
extern const Error MiddleError;
// "last parameter cannot be used with first, previous, or next".
extern const Error LastError;

}  // namespace halyard::store::paging
