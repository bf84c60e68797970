// Sentinel errors of the mail package.
#pragma once

#include "util/errors.h"

namespace halyard::mailsender {

// A header name or value that would break the header block (a CR or LF in
// a subject or an address): "invalid mail header".
extern const Error ErrInvalidHeader;
// A read or write on the SMTP connection ran past its time limit:
// "i/o timeout".
extern const Error ErrTimeout;
// SendAsync found its queue full: "mail queue is full".
extern const Error ErrSendQueueFull;
// SendAsync after the queue was drained at shutdown: "mail queue is closed".
extern const Error ErrSendQueueClosed;

}  // namespace halyard::mailsender
