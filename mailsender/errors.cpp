#include "mailsender/errors.h"

namespace halyard::mailsender {

const Error ErrInvalidHeader = errors::New("invalid mail header");
const Error ErrTimeout = errors::New("i/o timeout");
const Error ErrSendQueueFull = errors::New("mail queue is full");
const Error ErrSendQueueClosed = errors::New("mail queue is closed");

}  // namespace halyard::mailsender
