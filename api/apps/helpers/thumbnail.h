// A content item's one thumbnail: the file "default" in its image
// directory, written whole through a temporary file and renamed into
// place, so that a failed write never leaves part of an image behind.
// Shared by the v1 thumbnail endpoints and the legacy image endpoints.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/errors.h"
#include "util/io.h"
#include "zqlog/logger.h"

namespace halyard::api::apps::helpers {

// Streams reader into the thumbnail of appId in one pass with its SHA-256;
// the lower-case hexadecimal digest. API error 126 when the bytes read are
// not contentLength; every failure removes the temporary file and leaves
// an earlier thumbnail in place. Clean-up failures are logged on logger.
[[nodiscard]] Result<std::string> WriteContentThumbnail(const std::shared_ptr<zqlog::Logger>& logger, int64_t appId,
                                                        io::Reader& reader, int64_t contentLength);

// Removes the thumbnail file (the directory stays); API error 17 when there
// is none.
[[nodiscard]] Status DeleteContentThumbnail(int64_t appId);

// The file operations the writer reaches, replaceable in tests.
namespace thumbnailfs {
extern std::function<Status(const std::string& dir)> osMkdir;
// A new file "image-<random>" in dir, mode 0600: its descriptor and path.
extern std::function<Result<std::pair<int, std::string>>(const std::string& dir)> osCreateTemp;
extern std::function<Status(const std::string& path)> osRemove;
extern std::function<Status(const std::string& from, const std::string& to)> osRename;
}  // namespace thumbnailfs

}  // namespace halyard::api::apps::helpers
