// Text dumps of the stacks of every thread of the process, for the dump on
// user signal 1. Frames are named when the program exports its symbols.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace halyard::logger::debug {

// One block per thread: its id, name and state, then its call frames.
std::string FullStack();

// The number of live threads of the process (at least 1).
int LiveThreads();

namespace internal {
// Asks source for the dump into a buffer of 1024 bytes, doubling the buffer
// while the returned length reaches its size; source returns how many bytes
// it wrote.
std::string fullStackWith(const std::function<std::size_t(std::span<char>)>& source);
}  // namespace internal

}  // namespace halyard::logger::debug
