// Where the server key comes from: the key text of a setting, a key file the
// configuration names, or the default key file in the database directory,
// created on first start. Key files must have mode 0600 exactly.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::zqlog {
class Logger;
}
namespace halyard::keysmith::crypt {
class Key;
}

namespace halyard::config {

using KeyPtr = std::shared_ptr<const keysmith::crypt::Key>;

class EncryptionKeyResolver {
 public:
  virtual ~EncryptionKeyResolver() = default;
  // The previous key from Server.PreviousEncryptionKey or
  // Server.PreviousEncryptionKeyFile; nullptr without error when neither is
  // set. The file is never created.
  [[nodiscard]] virtual Result<KeyPtr> LoadOptionalKey(std::string_view key, std::string_view keyFile) const = 0;
  // The current key from Server.EncryptionKey, Server.EncryptionKeyFile or
  // else the default file, which is created when missing.
  [[nodiscard]] virtual Result<KeyPtr> LoadRequiredKey(std::string_view key, std::string_view keyFile,
                                                       std::string_view defaultKeyFile) const = 0;
};

// The resolver that reports where each key came from to logger.
std::shared_ptr<EncryptionKeyResolver> NewDefaultEncryptionKeyResolver(std::shared_ptr<zqlog::Logger> logger);

// nullptr for the empty text; otherwise the key the text holds.
[[nodiscard]] Result<KeyPtr> loadKeyFromValue(std::string_view text);
// nullptr for the empty path. $NAME and ${NAME} in the path are expanded
// from the environment. A missing file is created when createIfMissing;
// otherwise open errors are returned as they stand. A mode other than 0600
// gives "Encryption key file mode must be 0600: <path>".
[[nodiscard]] Result<KeyPtr> loadKeyFromFile(std::string_view path, bool createIfMissing);
// A new key written as 1024 hexadecimal digits to a new file of that mode.
[[nodiscard]] Result<KeyPtr> createKeyFile(const std::string& path, unsigned mode);

// The session payload key in path: 64 hexadecimal digits (32 bytes). A
// missing file is made with a new random key and mode 0600; a mode other than
// 0600 gives "Session payload key file mode must be 0600: <path>".
[[nodiscard]] Result<std::string> loadSessionPayloadKey(const std::string& path);

}  // namespace halyard::config
