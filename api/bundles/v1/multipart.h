// A streaming reader of multipart/form-data bodies for bundle uploads: form
// values and the first file of each name are kept in memory up to a bound
// shared by the whole form; past it a file spills into a temporary file,
// unlinked as soon as it is made and closed with the form.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/errors.h"
#include "util/io.h"

namespace halyard::api::bundles::v1 {

// Fails on a part whose size would pass this, spilled or not.
inline constexpr int64_t kMultipartMemory = 32 << 20;

class MultipartForm {
 public:
  ~MultipartForm();
  MultipartForm() = default;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;

  // Form values by name, in order of arrival.
  std::map<std::string, std::vector<std::string>> Values;
  // Whether a file part of this name arrived.
  bool HasFile(const std::string& name) const { return files_.count(name) > 0; }
  // The first file of name, from memory or its spill file.
  [[nodiscard]] Result<std::shared_ptr<io::Reader>> OpenFile(const std::string& name) const;

  struct File {
    std::string memory;
    std::string spillPath;  // set once the file left memory; for messages, unlinked already
    int spillFd = -1;
    int64_t size = 0;
  };
  std::map<std::string, File> files_;
};

// Reads body as multipart/form-data with the boundary of contentType.
// Memory holds at most memoryBound bytes of the form; spilled files go under
// tempDir. A file larger than maxFileBytes (when > 0) fails with
// tooLarge, any malformed form with a plain error.
[[nodiscard]] Result<std::unique_ptr<MultipartForm>> ParseMultipartForm(io::Reader& body,
                                                                       std::string_view contentType,
                                                                       const std::string& tempDir,
                                                                       int64_t memoryBound, int64_t maxFileBytes,
                                                                       const Error& tooLarge);

}  // namespace halyard::api::bundles::v1
