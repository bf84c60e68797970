// Turns a byte stream written in arbitrary chunks (a child's standard output
// or error) into whole-line writes of at most 1024 bytes each.
#pragma once

#include <memory>

#include "util/io.h"
#include "util/io_adaptors.h"

namespace halyard::util {

// A writer that passes each line, line feed included, to w in one write;
// longer lines arrive as consecutive 1024-byte pieces. An unterminated tail
// waits for the next Write or for Close, which writes it out as it is and
// then closes w when w is a closer. A failing close of w is not returned but
// reported as "Warning: Unable to close line-writer target: <error>" through
// warn, or the process-wide sink when warn is empty.
std::shared_ptr<io::WriteCloser> NewLineWriter(std::shared_ptr<io::Writer> w, WarnFunc warn = {});

}  // namespace halyard::util
