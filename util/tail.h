// Following a growing log file line by line, as "tail -f" does, for showing
// live output of jobs and processes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/channel.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/io_adaptors.h"

namespace halyard::util {

// Seeks reader to its end, then sends every complete, non-empty line written
// after that (without its line feed) on out, checking ctx between lines and
// waiting a second whenever the input is exhausted. A last line is sent
// only once its line feed has arrived. Ends when ctx is done, on a read or
// seek failure, or when out is closed, and closes out on every way out.
// Blocks: run it on a thread of its own. A send waits for the consumer, so a
// consumer that stops reading should cancel ctx and close out.
void Tail(const Context& ctx, std::shared_ptr<ReadSeeker> reader,
          std::shared_ptr<Channel<std::string>> out);

// Opens path for reading; Seek and Read act on the file, Close closes it.
[[nodiscard]] Result<std::shared_ptr<ReadSeekCloser>> OpenReadSeekFile(std::string_view path);

}  // namespace halyard::util
