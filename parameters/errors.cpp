/*
 * Defines the shared sentinel errors, and words, builds and recognises the failure of reading
 * stored controls.
 */
#include "parameters/errors.h"

#include "util/fmt.h"

namespace halyard::parameters {

const Error ErrAppDirInvalid =
    errors::New("could not read the \".controls.json\" fiel because the app dir is empty or invalid");
// Return this very object: a new error with the same text would not be taken for it.
const Error ErrNotSupportedAppMode = errors::New("app mode not supported to extract params");

std::string ErrControlsRead::Message() const {
  return Sprintf("an error happended when reading the \".controls.json\" file: %v", internalErr_.Message());
}

Error NewControlsReadError(Error internalErr) { return errors::Make<ErrControlsRead>(std::move(internalErr)); }

bool IsControlsRead(const Error& err) { return errors::As<ErrControlsRead>(err) != nullptr; }

}  // namespace halyard::parameters
