/*
 * Defines the shared error objects that the key and crypter code return or wrap, so callers can
 * test for a cause instead of comparing message text.
 */
#include "keysmith/crypt/errors.h"

namespace halyard::keysmith::crypt {

const Error ErrInvalidKeyLength = errors::New("Encryption keys must be 512 bytes when decoded");
const Error ErrPayLoadTooShort = errors::New("Payload is too short to be encrypted");
const Error ErrFailedToDecrypt = errors::New("Decryption failed");
const Error ErrInvalidLength = errors::New("length must be greater than or equal to 0");

}  // namespace halyard::keysmith::crypt
