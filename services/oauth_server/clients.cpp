/*
 * Judges the redirect URIs of OAuth clients and derives and stores the clients themselves.
 * Registration asks UnsafeRedirectURI first and then wants a loopback host or an exact entry of
 * the filtered allow-list; Client::ValidateRedirectURI applies the same refusal again when a code
 * is requested, then compares with the registered URIs. ClientRegistry uses the id from
 * GenerateClientID as its look-up key, so the way that id is built decides which registrations
 * count as the same client.
 */
#include "services/oauth_server/clients.h"

#include <openssl/evp.h>

#include <algorithm>

#include "store/errors.h"
#include "store/oauth_server.h"
#include "util/encoding.h"
#include "util/text_helpers.h"
#include "util/url.h"

namespace halyard::services::oauth_server {

const std::vector<std::string> kDefaultAllowedRedirectURIs = {
    "https://vscode.dev/redirect",
    "https://insiders.vscode.dev/redirect",
    "cursor://anysphere.cursor-mcp/oauth/callback",
};

namespace {

// Host names compare without case: "LOCALHOST" is the same loopback name.
bool loopbackHost(const std::string& host) {
  return util::EqualFoldASCII(host, "localhost") || host == "127.0.0.1" || host == "::1";
}

Client fromRecord(const store::OAuthClientRecord& r) {
  Client c;
  c.ClientID = r.ClientID;
  c.ClientName = r.ClientName.Valid ? r.ClientName.String : std::string();
  c.RedirectURIs = r.RedirectURIs.Items.value_or(std::vector<std::string>{});
  c.CreatedAt = r.CreatedAt;
  return c;
}

}  // namespace

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  // Built with an explicit length because the 32 raw bytes may include zeros.
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string Sha256Hex(std::string_view data) { return util::HexEncode(Sha256(data)); }

bool IsLocalhostURI(std::string_view uri) {
  auto u = util::ParseURL(uri);
  return u && loopbackHost(u->Hostname());
}

bool IsAllowedNonLocalhostURI(std::string_view uri, const std::vector<std::string>& allowed) {
  return std::find(allowed.begin(), allowed.end(), uri) != allowed.end();
}

bool IsLocalhostURIMatch(std::string_view registered, std::string_view provided) {
  auto r = util::ParseURL(registered);
  auto p = util::ParseURL(provided);
  if (!r || !p) return false;
  if (!loopbackHost(r->Hostname()) || !loopbackHost(p->Hostname())) return false;
  return r->Scheme == p->Scheme && r->Path == p->Path && util::EqualFoldASCII(r->Hostname(), p->Hostname());
}

std::string_view UnsafeRedirectURI(std::string_view uri) {
  // Outside a fragment "#" is no URI character, so any "#" starts one, an
  // empty one included.
  if (uri.find('#') != std::string_view::npos) return "Redirect URI must not include a fragment";
  auto u = util::ParseURL(uri);
  // A URI that does not parse passes here, but IsLocalhostURI turns it down too, so at
  // registration only an exact allow-list entry could admit it.
  if (u && loopbackHost(u->Hostname()) && u->Scheme != "http") return "Loopback redirect URI must use the http scheme";
  return {};
}

bool Client::ValidateRedirectURI(std::string_view uri) const {
  if (!UnsafeRedirectURI(uri).empty()) return false;
  for (const std::string& registered : RedirectURIs) {
    if (registered == uri || IsLocalhostURIMatch(registered, uri)) return true;
  }
  return false;
}

std::vector<std::string> ValidateAllowedRedirectURIs(const std::vector<std::string>& list, zqlog::Logger& logger) {
  std::vector<std::string> kept;
  for (const std::string& entry : list) {
    if (entry.empty()) {
      logger.Warnf("OAuthAllowedRedirectURI: ignoring empty URI");
      continue;
    }
    auto u = util::ParseURL(entry);
    if (!u) {
      logger.Warnf("OAuthAllowedRedirectURI: ignoring invalid URI %q: %v", entry, u.error().Message());
      continue;
    }
    // Loopback http entries are dropped here too, at no loss: registration admits those through
    // IsLocalhostURI without a listing.
    if (u->Scheme == "http") {
      logger.Warnf("OAuthAllowedRedirectURI: ignoring insecure http:// URI %q. Use https:// for web URLs.", entry);
      continue;
    }
    if (u->Scheme.empty()) {
      logger.Warnf("OAuthAllowedRedirectURI: ignoring URI without scheme %q", entry);
      continue;
    }
    // Kept exactly as written, since the later comparison is byte for byte.
    kept.push_back(entry);
  }
  return kept;
}

std::string SanitizeURIForError(std::string_view uri, size_t max) {
  // Decoded as UTF-8 so that the C1 controls (two bytes each) go too; a
  // byte that is no part of a valid sequence is kept as it is.
  std::string out;
  // No step in the loop header: an iteration consumes one byte, or two for a C1 control.
  for (size_t i = 0; i < uri.size();) {
    const auto b = static_cast<unsigned char>(uri[i]);
    if (b < 0x20 || b == 0x7f) {
      ++i;
      continue;
    }
    // U+0080 to U+009F are encoded as C2 80 to C2 9F. C2 85 is dropped as a pair, while C2 A9
    // falls through and is kept.
    if (b == 0xc2 && i + 1 < uri.size()) {
      const auto next = static_cast<unsigned char>(uri[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        i += 2;
        continue;
      }
    }
    out.push_back(uri[i]);
    ++i;
  }
  // max counts the bytes left after the controls are gone, without the dots: with max 60, 60
  // letters stay whole and 70 become 63 bytes.
  if (out.size() > max) out = out.substr(0, max) + "...";
  return out;
}

std::string GenerateClientID(std::string_view clientName, const std::vector<std::string>& redirectURIs) {
  std::vector<std::string> normalised;
  normalised.reserve(redirectURIs.size());
  for (const std::string& uri : redirectURIs) {
    auto u = util::ParseURL(uri);
    normalised.push_back(u ? u->Scheme + "://" + u->Hostname() + u->Path : uri);
  }
  // Sorting makes the order of the list irrelevant; duplicates stay and do change the id.
  std::sort(normalised.begin(), normalised.end());
  std::string input(clientName);
  for (const std::string& n : normalised) input += "|" + n;
  // Stored clients are found by this value, so a change to the input's format would give clients
  // that register again a new id and a second record.
  return "mcp_" + Sha256Hex(input).substr(0, 24);
}

Result<Client> ClientRegistry::Register(std::string_view clientName, const std::vector<std::string>& redirectURIs) {
  const std::string id = GenerateClientID(clientName, redirectURIs);
  auto existing = store::GetOAuthClient(*db_, id);
  // The URIs are those of the first registration, even when this one differs in port or query.
  if (existing) return fromRecord(*existing);
  // Only "not found" leads on to creating a client; any other store failure is handed back.
  if (!errors::Is(existing.error(), store::ErrorNotFound)) return Unexpected(existing.error());
  store::OAuthClientRecord rec;
  rec.ClientID = id;
  // An empty name is stored as NULL, which fromRecord turns back into an empty string.
  rec.ClientName = store::NullString{std::string(clientName), !clientName.empty()};
  rec.RedirectURIs.Items = redirectURIs;
  HY_TRY(store::CreateOAuthClient(*db_, rec));
  return fromRecord(rec);
}

std::optional<Client> ClientRegistry::Get(std::string_view clientId) {
  auto rec = store::GetOAuthClient(*db_, clientId);
  if (!rec) return std::nullopt;
  return fromRecord(*rec);
}

}  // namespace halyard::services::oauth_server
