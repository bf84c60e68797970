// A reader over an open file descriptor, for files opened with care (relative
// to a directory, without following links) and then read as a stream.
#pragma once

#include <memory>
#include <string>

#include "util/io.h"

namespace halyard::util {

// Reads fd, which it owns and closes on Close or destruction; path names it
// in errors (a PathError "read"). End of input is io::ErrEOF.
std::shared_ptr<io::ReadCloser> NewFdReader(int fd, std::string path);

}  // namespace halyard::util
