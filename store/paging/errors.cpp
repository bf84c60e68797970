/*
 * Defines the shared error values for cursor paging parameters that exclude each other, with their
 * fixed message texts.
 */
#include "store/paging/errors.h"

namespace halyard::store::paging {

const Error FirstError = errors::New("first parameter cannot be used with previous, next, or last");
const Error MiddleError = errors::New("previous and next parameters cannot be used together");
const Error LastError = errors::New("last parameter cannot be used with first, previous, or next");

}  // namespace halyard::store::paging
