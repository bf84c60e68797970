// Sentinel errors of the server key and the crypter, compared with
// errors::Is through wrapped causes.
#pragma once

#include "util/errors.h"

namespace halyard::keysmith::crypt {

// Key text too short, or decoding to anything but 512 bytes.
extern const Error ErrInvalidKeyLength;
// A payload shorter than the smallest payload of the format tried.
extern const Error ErrPayLoadTooShort;
// Authentication failed: wrong key or damaged payload.
extern const Error ErrFailedToDecrypt;
// RandomAlphaNum was asked for a negative length.
extern const Error ErrInvalidLength;

}  // namespace halyard::keysmith::crypt
