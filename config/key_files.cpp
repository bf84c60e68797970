/*
 * Loads the server's encryption keys and the session payload key from settings or from private
 * files. Configuration::resolveEncryptionKeys drives it: the resolver yields the current key, then
 * the optional previous one, both go into the crypter, and the session payload key is loaded last.
 * Both kinds of key file are read through readKeyFile, so they share one mode check. A null KeyPtr
 * without an error means that a source was not given and the next may be tried, while an error
 * ends the search at once.
 */
#include "config/key_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "config/configuration.h"
#include "config/private_file.h"
#include "keysmith/crypt/crypter.h"
#include "keysmith/crypt/key.h"
#include "util/encoding.h"
#include "util/file_info.h"
#include "util/random.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/text_helpers.h"
#include "zqlog/logger.h"

namespace halyard::config {
namespace {

class defaultEncryptionKeyResolver final : public EncryptionKeyResolver {
 public:
  explicit defaultEncryptionKeyResolver(std::shared_ptr<zqlog::Logger> lgr) : lgr_(std::move(lgr)) {}

  Result<KeyPtr> LoadOptionalKey(std::string_view key, std::string_view keyFile) const override {
    if (!key.empty() && !keyFile.empty()) {
      return Unexpected(errors::New(
          "Server.PreviousEncryptionKey and Server.PreviousEncryptionKeyFile cannot both be configured."));
    }
    // Empty text gives null and falls through to the file. Text that is set but yields an error
    // returns here, so a bad setting is not passed over in silence.
    HY_TRY_ASSIGN(KeyPtr fromValue, loadKeyFromValue(key));
    if (fromValue) {
      lgr_->Infof("Loaded previous encryption key from Server.PreviousEncryptionKey.");
      return fromValue;
    }
    // Passing false keeps a mistyped path an error: a fresh key put in its place could not open
    // what the real previous key sealed.
    HY_TRY_ASSIGN(KeyPtr fromFile, loadKeyFromFile(keyFile, false));
    if (fromFile) {
      lgr_->Infof("Loaded previous encryption key from Server.PreviousEncryptionKeyFile.");
      return fromFile;
    }
    return KeyPtr();
  }

  Result<KeyPtr> LoadRequiredKey(std::string_view key, std::string_view keyFile,
                                 std::string_view defaultKeyFile) const override {
    if (!key.empty() && !keyFile.empty()) {
      return Unexpected(errors::New("Server.EncryptionKey and Server.EncryptionKeyFile cannot both be configured."));
    }
    // Tested before any source is tried, so an empty default path fails even when the key text
    // itself is given.
    if (defaultKeyFile.empty()) return Unexpected(errors::New("Default keyfile path must be configured."));
    HY_TRY_ASSIGN(KeyPtr fromValue, loadKeyFromValue(key));
    if (fromValue) {
      lgr_->Infof("Loaded current encryption key from Server.EncryptionKey.");
      return fromValue;
    }
    HY_TRY_ASSIGN(KeyPtr fromFile, loadKeyFromFile(keyFile, false));
    if (fromFile) {
      lgr_->Infof("Loaded current encryption key from Server.EncryptionKeyFile.");
      return fromFile;
    }
    // Logged before the attempt, so the path is in the log even when reading or creating the file
    // fails.
    lgr_->Infof("Loading primary encryption key from default location: %s", defaultKeyFile);
    HY_TRY_ASSIGN(KeyPtr fromDefault, loadKeyFromFile(defaultKeyFile, true));
    if (fromDefault) {
      lgr_->Infof("Loaded current encryption key from default keyfile: %s", defaultKeyFile);
      return fromDefault;
    }
    // loadKeyFromFile itself gives null just for an empty path, which was refused above. This
    // guard keeps a null key from passing as a success.
    return Unexpected(errors::New("Unexpected default keyfile error"));
  }

 private:
  std::shared_ptr<zqlog::Logger> lgr_;
};

}  // namespace

std::shared_ptr<EncryptionKeyResolver> NewDefaultEncryptionKeyResolver(std::shared_ptr<zqlog::Logger> logger) {
  return std::make_shared<defaultEncryptionKeyResolver>(std::move(logger));
}

Result<KeyPtr> loadKeyFromValue(std::string_view text) {
  if (text.empty()) return KeyPtr();
  return keysmith::crypt::NewKeyFromBytes(text);
}

Result<KeyPtr> createKeyFile(const std::string& path, unsigned mode) {
  KeyPtr key = keysmith::crypt::NewKey();
  const std::string hex = key->HexString();
  // The key is returned only after the write has succeeded, so no caller starts sealing with a key
  // that a restart could not load again.
  HY_TRY(util::WriteFile(path, hex, static_cast<mode_t>(mode)));
  return key;
}

// The text of a key file that must have mode 0600 exactly (group or world
// access to a key exposes what it seals); nullopt when it does not exist.
static Result<std::optional<std::string>> readKeyFile(const std::string& path, std::string_view what,
                                                      std::string_view modeMessage) {
  return ReadPrivateFile(path, what, [&](const struct stat& st, int) -> Status {
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600 and passes, while
    // 0640 and also the stricter 0400 are refused.
    if ((st.st_mode & 0777) != 0600) return Unexpected(Errorf("%s: %s", modeMessage, path));
    return Ok();
  });
}

Result<KeyPtr> loadKeyFromFile(std::string_view rawPath, bool createIfMissing) {
  if (rawPath.empty()) return KeyPtr();
  const std::string path = util::ExpandEnv(rawPath);
  HY_TRY_ASSIGN(std::optional<std::string> text, readKeyFile(path, "Encryption key file", "Encryption key file mode must be 0600"));
  if (!text) {
    if (createIfMissing) return createKeyFile(path, 0600);
    // readKeyFile reports absence as nullopt and not as an error, so the usual open error is
    // rebuilt here for the caller.
    return Unexpected(util::NewPathError("open", path, ENOENT));
  }
  return keysmith::crypt::NewKeyFromBytes(*text);
}

Result<std::string> loadSessionPayloadKey(const std::string& path) {
  HY_TRY_ASSIGN(std::optional<std::string> text, readKeyFile(path, "Session payload key file", "Session payload key file mode must be 0600"));
  if (!text) {
    // The file holds the hexadecimal form but the caller gets the 32 raw bytes, the same value
    // that the decoding branch below returns on the next start.
    HY_TRY_ASSIGN(std::string key, util::CryptoRandomBytes(32));
    HY_TRY(util::WriteFile(path, util::HexEncode(key), 0600));
    return key;
  }
  // Trimming lets a file that ends in a newline load. The size test catches valid but short text:
  // "abcd" decodes to 2 bytes and is refused.
  auto key = util::HexDecode(util::TrimSpace(*text));
  if (!key || key->size() != 32) {
    return Unexpected(Errorf("Session payload key file must hold 64 hexadecimal digits: %s", path));
  }
  return *key;
}

Status Configuration::resolveEncryptionKeys(const EncryptionKeyResolver& resolver) {
  const std::string defaultFile = util::JoinPath(Database.Dir, "secret.key");
  auto current = resolver.LoadRequiredKey(Server.EncryptionKey, Server.EncryptionKeyFile, defaultFile);
  if (!current) return Unexpected(Errorf("Error loading encryption key: %w", current.error()));
  // The interface lets a resolver return null without an error, so this is checked before the
  // crypter is built on the key.
  if (!*current) return Unexpected(errors::New("Encryption key is not configured."));
  auto previous = resolver.LoadOptionalKey(Server.PreviousEncryptionKey, Server.PreviousEncryptionKeyFile);
  if (!previous) return Unexpected(Errorf("Error loading previous encryption key: %w", previous.error()));
  // The previous key may be null here, which is the normal case when neither of its settings is
  // given.
  crypter_ = keysmith::crypt::NewCrypter(*current, *previous, Server.UseFIPSEncryption);
  auto payloadKey = loadSessionPayloadKey(util::JoinPath(Database.Dir, "session-payload.key"));
  if (!payloadKey) return Unexpected(Errorf("Error loading session payload key: %w", payloadKey.error()));
  sessionPayloadKey_ = std::move(*payloadKey);
  return Ok();
}

}  // namespace halyard::config
