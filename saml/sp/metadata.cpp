/*
 * Loads an identity provider's metadata from a URL, a file or the settings, turns it into an
 * EntityDescriptor and checks it before use. The constructor of idpFactory picks one loader;
 * getIDPMetadata runs it, then checks expiry and the NameID format. The URL and file loaders both
 * end in idPFromBytes, which parses the XML, selects one entity and validates it, while the
 * settings loader builds its descriptor directly. Each loader must fill ValidUntil, because
 * getIDPMetadata dereferences it. MarshalEntityDescriptor goes the other way and writes a
 * descriptor out as XML.
 */
#include "saml/sp/metadata.h"

#include "httpclient/httpclient.h"
#include "saml/sp/xml.h"
#include "util/file_info.h"
#include "util/text_helpers.h"
#include "util/timefmt.h"
#include "util/url.h"

namespace halyard::saml::sp {

namespace {

constexpr std::string_view kMD = "urn:oasis:names:tc:SAML:2.0:metadata";
constexpr std::string_view kDS = "http://www.w3.org/2000/09/xmldsig#";

// The metadata host is the administrator's choice, but a silent one must
// not hold every login for ever.
constexpr std::chrono::seconds kMetadataFetchTimeout{30};
// 1 << 20 is 1,048,576 bytes; newIDPFromURL hands this to the HTTP client as the cap on the
// response body.
constexpr int64_t kMetadataMaxBytes = 1 << 20;

// Certificate bodies in metadata are often wrapped and indented, so "\nMIIC\n  AbCd\n" becomes
// "MIICAbCd", one unbroken run of base64.
std::string withoutSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Fails only on a validUntil that does not parse. Other missing parts are left empty for
// validateExternalMetadata to judge: an entity that describes just a service provider comes back
// with no IDPSSODescriptors.
Result<EntityDescriptor> readEntityDescriptor(const xmlNode* node) {
  EntityDescriptor ed;
  ed.EntityID = Attribute(node, "entityID");
  if (std::string v = Attribute(node, "validUntil"); !v.empty()) {
    HY_TRY_ASSIGN(util::TimePoint t, util::ParseTime(util::kRFC3339Nano, util::TrimSpace(v)));
    // Rounds down, so 03:04:05.9 becomes 03:04:05 and the stated validity is never lengthened.
    ed.ValidUntil = std::chrono::floor<std::chrono::seconds>(t);
  }
  for (const xmlNode* idp : ChildElements(node, kMD, "IDPSSODescriptor")) {
    IDPSSODescriptor d;
    for (const xmlNode* kd : ChildElements(idp, kMD, "KeyDescriptor")) {
      // The certificates of all KeyInfo and X509Data elements under one KeyDescriptor end up in a
      // single flat list.
      KeyDescriptor k;
      k.Use = Attribute(kd, "use");
      for (const xmlNode* ki : ChildElements(kd, kDS, "KeyInfo")) {
        for (const xmlNode* xd : ChildElements(ki, kDS, "X509Data")) {
          for (const xmlNode* c : ChildElements(xd, kDS, "X509Certificate")) {
            k.Certificates.push_back(withoutSpace(Text(c)));
          }
        }
      }
      d.KeyDescriptors.push_back(std::move(k));
    }
    for (const xmlNode* sso : ChildElements(idp, kMD, "SingleSignOnService")) {
      d.SingleSignOnServices.push_back({Attribute(sso, "Binding"), Attribute(sso, "Location")});
    }
    for (const xmlNode* f : ChildElements(idp, kMD, "NameIDFormat")) {
      d.NameIDFormats.emplace_back(util::TrimSpace(Text(f)));
    }
    ed.IDPSSODescriptors.push_back(std::move(d));
  }
  return ed;
}

}  // namespace

// Children are written in the sequence the SAML metadata schema fixes: keys, NameID formats, then
// sign-on endpoints. Text values go through EscapeXML, so a Location holding "?a=1&b=2" still
// gives well-formed XML.
std::string MarshalEntityDescriptor(const EntityDescriptor& ed) {
  std::string x = "<md:EntityDescriptor xmlns:md=\"" + std::string(kMD) + "\" xmlns:ds=\"" + std::string(kDS) +
                  "\" entityID=\"" + EscapeXML(ed.EntityID) + "\"";
  if (ed.ValidUntil) x += " validUntil=\"" + FormatXMLTime(*ed.ValidUntil) + "\"";
  x += ">\n";
  for (const IDPSSODescriptor& d : ed.IDPSSODescriptors) {
    x += "  <md:IDPSSODescriptor protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\">\n";
    for (const KeyDescriptor& k : d.KeyDescriptors) {
      x += "    <md:KeyDescriptor";
      // A key for both purposes is expressed by leaving the attribute out; an empty use attribute
      // is not a value the schema allows.
      if (!k.Use.empty()) x += " use=\"" + EscapeXML(k.Use) + "\"";
      x += ">\n      <ds:KeyInfo>\n        <ds:X509Data>\n";
      for (const std::string& c : k.Certificates) {
        x += "          <ds:X509Certificate>" + EscapeXML(c) + "</ds:X509Certificate>\n";
      }
      x += "        </ds:X509Data>\n      </ds:KeyInfo>\n    </md:KeyDescriptor>\n";
    }
    for (const std::string& f : d.NameIDFormats) x += "    <md:NameIDFormat>" + EscapeXML(f) + "</md:NameIDFormat>\n";
    for (const Endpoint& e : d.SingleSignOnServices) {
      x += "    <md:SingleSignOnService Binding=\"" + EscapeXML(e.Binding) + "\" Location=\"" + EscapeXML(e.Location) +
           "\"/>\n";
    }
    x += "  </md:IDPSSODescriptor>\n";
  }
  x += "</md:EntityDescriptor>";
  return x;
}

// Past the selection block chosen is always set, since each path that finds no entity has returned
// an error. The result holds its own strings, so it may outlive the parsed document.
Result<EntityDescriptor> idPFromBytes(const Config& cfg, std::string_view data) {
  auto doc = ParseXML(data);
  if (!doc) return Unexpected(Errorf("failed to parse metadata XML: %w", doc.error()));
  const xmlNode* root = xmlDocGetRootElement(doc->get());
  std::optional<EntityDescriptor> chosen;
  if (IsElement(root, kMD, "EntityDescriptor")) {
    auto ed = readEntityDescriptor(root);
    if (ed) chosen = std::move(*ed);
  }
  if (!chosen) {
    if (!IsElement(root, kMD, "EntitiesDescriptor")) {
      return Unexpected(
          Errorf("failed to parse metadata XML: %w", Errorf("expected element <EntitiesDescriptor> but have <%s>",
                                                            std::string(reinterpret_cast<const char*>(root->name)))));
    }
    // Every entry is read before one is picked, so a malformed validUntil in one of them rejects
    // the whole container.
    std::vector<EntityDescriptor> entries;
    for (const xmlNode* n : ChildElements(root, kMD, "EntityDescriptor")) {
      auto ed = readEntityDescriptor(n);
      if (!ed) return Unexpected(Errorf("failed to parse metadata XML: %w", ed.error()));
      entries.push_back(std::move(*ed));
    }
    if (entries.empty()) {
      if (!ChildElements(root, kMD, "EntitiesDescriptor").empty()) {
        return Unexpected(errors::New("recursive <EntitiesDescriptor> are not currently supported"));
      }
      return Unexpected(errors::New("the metadata has no entries"));
    }
    // A lone entry is taken whatever its ID, and validateExternalMetadata warns if that differs
    // from the setting. With two or more, the configured ID must match exactly; should an ID occur
    // twice, the first wins.
    if (entries.size() == 1) {
      chosen = std::move(entries[0]);
    } else {
      for (EntityDescriptor& e : entries) {
        if (e.EntityID == cfg.IDP.EntityID) {
          chosen = std::move(e);
          break;
        }
      }
      if (!chosen) return Unexpected(Errorf("no entityID named '%s' was found", cfg.IDP.EntityID));
    }
  }
  // No validUntil means no expiry, and the far-future time lets the later comparison treat that
  // like any other date.
  if (!chosen->ValidUntil) chosen->ValidUntil = FarFuture();
  HY_TRY(validateExternalMetadata(cfg, *chosen));
  return std::move(*chosen);
}

Status validateExternalMetadata(const Config& cfg, const EntityDescriptor& ed) {
  if (ed.IDPSSODescriptors.empty()) {
    return Unexpected(
        Errorf("the entity ID '%s' does not represent an Identity Provider, try a different metadata", ed.EntityID));
  }
  if (!cfg.IDP.EntityID.empty() && cfg.IDP.EntityID != ed.EntityID) {
    cfg.Warnf("Warning: The configured IdP EntityID SAML configuration is overridden by the specified metadata.");
  }
  if (!cfg.IDP.SingleSignOnServiceURL.empty()) {
    cfg.Warnf("Warning: The configured IdP Single Sign-On Service URL is overridden by the specified metadata.");
  }
  std::string_view binding = cfg.IDP.SingleSignOnPostBinding ? kBindingHTTPPost : kBindingHTTPRedirect;
  // Both flags are gathered over all descriptors, so the endpoint may come from one and the key
  // from another. A key marked for encryption alone does not count as a signing key.
  bool signingKey = false;
  bool bindingSupported = false;
  for (const IDPSSODescriptor& d : ed.IDPSSODescriptors) {
    for (const KeyDescriptor& k : d.KeyDescriptors) signingKey = signingKey || k.Use == "signing" || k.Use.empty();
    for (const Endpoint& e : d.SingleSignOnServices) bindingSupported = bindingSupported || e.Binding == binding;
  }
  if (!bindingSupported) {
    return Unexpected(Errorf("no IdP SSO endpoints were found that support a %s binding",
                             cfg.IDP.SingleSignOnPostBinding ? "POST" : "Redirect"));
  }
  if (signingKey) {
    if (!cfg.IDP.SigningCertificate.empty()) {
      cfg.Warnf("Warning: The configured IdP signing certificate is overridden by the specified metadata.");
    }
    return Ok();
  }
  if (!cfg.IDP.SigningCertificate.empty()) {
    // Only reads the file: the setting is not rewritten at request time.
    Config copy = cfg;
    return copy.findIdPSigningCertificate();
  }
  return Unexpected(
      errors::New("an IdP signing certificate is required and one was not present in the metadata nor "
                  "one has been specified in the configuration"));
}

// An exact match anywhere succeeds at once. If "persistent" is wanted and two descriptors offer
// nothing and "transient", silent is 1 of 2 and unspecified stays false, so the result is an
// error.
Status verifyNameIDFormats(const Config& cfg, const EntityDescriptor& ed, std::string_view format) {
  std::string wanted = AsNameIDFormat(format.empty() ? "unspecified" : format).first;
  if (wanted == kNameIDFormatUnspecified) return Ok();
  bool unspecified = false;
  size_t silent = 0;
  for (const IDPSSODescriptor& d : ed.IDPSSODescriptors) {
    if (d.NameIDFormats.empty()) silent++;
    for (const std::string& f : d.NameIDFormats) {
      if (f == wanted) return Ok();
      if (f == kNameIDFormatUnspecified) unspecified = true;
    }
  }
  // Descriptors that list no formats rule nothing out. This also accepts an entity with no
  // descriptors, as 0 equals 0.
  if (silent == ed.IDPSSODescriptors.size()) return Ok();
  if (!unspecified) return Unexpected(Errorf("no IDPs were found that support NameIDFormat %s", wanted));
  // The warning quotes the setting as configured, such as 'persistent', while the error above
  // prints the full name it was expanded to.
  cfg.Warnf(
      "Warning: The IdP does not specify '%s' as requested by Halyard but it can return an 'unspecified' format. "
      "You may need to change your configuration.\n",
      std::string(format));
  return Ok();
}

Result<EntityDescriptor> newIDPFromURL(const Config& cfg) {
  auto u = util::ParseURL(cfg.IDP.MetadataURL);
  if (!u) return Unexpected(Errorf("could not parse IdP metadata url: %w", u.error()));
  httpclient::Request req;
  req.URL = u->String();
  req.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kMetadataFetchTimeout);
  req.MaxResponseBytes = kMetadataMaxBytes;
  auto resp = httpclient::Do(std::move(req));
  if (!resp) return Unexpected(Errorf("request to retrieve IdP metadata failed: %w", resp.error()));
  std::unique_ptr<httpclient::Response> r = std::move(*resp);
  // Any status but 200 is refused without reading the body, and the response is closed on this
  // path too.
  if (r->Status != 200) {
    r->Close();
    return Unexpected(Errorf("loading the metadata returned a HTTP status %d", r->Status));
  }
  // The body error is looked at only after Close, so a failed read releases the response as well.
  auto body = httpclient::ReadAll(r->Body());
  r->Close();
  if (!body) return Unexpected(Errorf("could not load IdP metadata from response: %w", body.error()));
  return idPFromBytes(cfg, *body);
}

Result<EntityDescriptor> newIDPFromFile(const Config& cfg) {
  auto data = util::ReadFile(cfg.IDP.MetadataPath);
  if (!data) return Unexpected(Errorf("could not load IdP metadata from file: %w", data.error()));
  return idPFromBytes(cfg, *data);
}

Result<EntityDescriptor> newIDPFromConfigOnly(const Config& cfg) {
  std::string certificate = cfg.IDP.SigningCertificate;
  if (!cfg.IDP.certificateFound) {
    // Works on the local copy because cfg is const here. An error is passed on only when found is
    // set.
    auto [found, err] = resolveCertificate(certificate);
    if (found && !err) return Unexpected(err.error());
  }
  EntityDescriptor ed;
  ed.EntityID = cfg.IDP.EntityID;
  ed.ValidUntil = FarFuture();
  IDPSSODescriptor d;
  // The single endpoint carries the binding the settings select, which is the one a login started
  // here will look for.
  d.SingleSignOnServices.push_back(
      {std::string(cfg.IDP.SingleSignOnPostBinding ? kBindingHTTPPost : kBindingHTTPRedirect),
       cfg.IDP.SingleSignOnServiceURL});
  d.NameIDFormats.push_back(AsNameIDFormat(cfg.SP.NameIDFormat).first);
  d.KeyDescriptors.push_back({"signing", {certificate}});
  ed.IDPSSODescriptors.push_back(std::move(d));
  return ed;
}

// Keeps a reference, so cfg must outlive the factory. A URL wins over a file and a file over the
// plain settings; the choice is fixed here, but the loader reads cfg only when called.
idpFactory::idpFactory(const Config& cfg) : cfg_(cfg) {
  if (!cfg.IDP.MetadataURL.empty()) {
    factory_ = newIDPFromURL;
  } else if (!cfg.IDP.MetadataPath.empty()) {
    factory_ = newIDPFromFile;
  } else {
    factory_ = newIDPFromConfigOnly;
  }
}

Result<EntityDescriptor> idpFactory::getIDPMetadata() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Loads on first use and again once the held descriptor has expired; otherwise the held one is
  // reused.
  if (!idp_ || *idp_->ValidUntil < now) {
    HY_TRY_ASSIGN(idp_, factory_(cfg_));
  }
  // Needed after a reload too, since the source may still serve old metadata. The comparison is
  // strict and in whole seconds: a descriptor valid until 03:04:05 passes throughout that second
  // and fails from 03:04:06.
  if (idp_->ValidUntil && *idp_->ValidUntil < now) return Unexpected(errors::New("the IdP metadata has expired"));
  HY_TRY(verifyNameIDFormats(cfg_, *idp_, cfg_.SP.NameIDFormat));
  return *idp_;
}

}  // namespace halyard::saml::sp
