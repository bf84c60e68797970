// The identity provider's metadata: the model of the entity descriptor this
// package uses, read from a URL, a file or built from the settings alone,
// made afresh for every use and checked before it is used.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "saml/sp/config.h"
#include "util/errors.h"

namespace halyard::saml::sp {

inline constexpr std::string_view kBindingHTTPPost = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";
inline constexpr std::string_view kBindingHTTPRedirect = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";

struct KeyDescriptor {
  // "signing", "encryption" or empty (both).
  std::string Use;
  // The base64 bodies of its X.509 certificates.
  std::vector<std::string> Certificates;
};

struct Endpoint {
  std::string Binding;
  std::string Location;
};

struct IDPSSODescriptor {
  std::vector<KeyDescriptor> KeyDescriptors;
  std::vector<Endpoint> SingleSignOnServices;
  std::vector<std::string> NameIDFormats;
};

struct EntityDescriptor {
  std::string EntityID;
  // Absent in the document; the loaders set the far-future time.
  std::optional<std::chrono::sys_seconds> ValidUntil;
  std::vector<IDPSSODescriptor> IDPSSODescriptors;
};

// The descriptor as indented metadata XML, for the SAML library.
std::string MarshalEntityDescriptor(const EntityDescriptor& ed);

// Parses one entity descriptor, or a container of them selected by
// IDP.EntityID, and checks it (validateExternalMetadata).
[[nodiscard]] Result<EntityDescriptor> idPFromBytes(const Config& cfg, std::string_view data);
// The checks of metadata from a URL or file, with their warnings.
[[nodiscard]] Status validateExternalMetadata(const Config& cfg, const EntityDescriptor& ed);
// "no IDPs were found that support NameIDFormat %s", or a warning when the
// IdP offers only the unspecified format.
[[nodiscard]] Status verifyNameIDFormats(const Config& cfg, const EntityDescriptor& ed, std::string_view format);

// One GET of IDP.MetadataURL (30 s, 1 MiB, no redirects).
[[nodiscard]] Result<EntityDescriptor> newIDPFromURL(const Config& cfg);
[[nodiscard]] Result<EntityDescriptor> newIDPFromFile(const Config& cfg);
[[nodiscard]] Result<EntityDescriptor> newIDPFromConfigOnly(const Config& cfg);

// The IdP metadata of one use: loaded by the factory the settings choose,
// then checked for expiry and for the NameID format.
class idpFactory {
 public:
  explicit idpFactory(const Config& cfg);
  // "the IdP metadata has expired", a loader's error, or the format check's.
  [[nodiscard]] Result<EntityDescriptor> getIDPMetadata();

 private:
  const Config& cfg_;
  std::optional<EntityDescriptor> idp_;
  std::function<Result<EntityDescriptor>(const Config&)> factory_;
};

}  // namespace halyard::saml::sp
