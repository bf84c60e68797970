// A composed message read back into its MIME parts for the tests of other
// packages that build mails, without their including the MIME library.
#pragma once

#include "mailsender/internal/mime_tree.h"

namespace halyard::mailsender {

using internal::MimeNode;
using internal::ParseMimeTree;

}  // namespace halyard::mailsender
