#include "mailsender/errors.h"

namespace halyard::mailsender {

const Error ErrInvalidHeader = errors::New("invalid mail header");
const Error ErrTimeout = errors::New("i/o timeout");

}  // namespace halyard::mailsender
