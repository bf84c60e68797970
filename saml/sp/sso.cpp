/*
 * Answers the SAML requests of a service provider: it serves the provider's metadata, starts a
 * login, and finishes one from the posted response. HandleSSO works out the public URLs, loads the
 * IdP metadata and the keys, builds a Lasso server object, and only then picks a handler by path
 * and method. All of that travels in one exchange that lives for a single request. What must last
 * between requests, such as open request IDs and used assertions, is kept behind cfg.ids. A
 * response has to pass the package's own verification and then the library's before the assertion
 * handler is called.
 */
#include "saml/sp/sso.h"

#include <mutex>
#include <optional>

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include "saml/sp/lasso.h"
#include "saml/sp/metadata.h"
#include "saml/sp/verify.h"
#include "saml/sp/xml.h"
#include "util/encoding.h"
#include "util/filepath.h"
#include "util/random.h"
#include "util/text_helpers.h"
#include "util/url.h"

namespace halyard::saml::sp {

// May be called on every request and from several threads: call_once runs lasso_init a single time
// and makes the others wait for it. The result is kept, so a failed start is reported again on
// each call and not retried.
Status InitLasso() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] { rc = lasso_init(); });
  if (rc != 0) return Unexpected(Errorf("cannot initialise the SAML library: %s", lasso_strerror(rc)));
  return Ok();
}

namespace {

constexpr std::string_view kXMLHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kMetadataFileName = "kelbrook-metadata.xml";

// Lets "/saml/acs/" match a configured "/saml/acs". A path of slashes alone becomes empty.
std::string trimTrailingSlashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

void writeText(project::ResponseWriter& w, int status, std::string_view body) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(body);
}

// 301 may be cached by default, and each login needs a new request ID; the no-store headers
// HandleSSO sets first keep browsers from reusing the answer.
void redirect(project::ResponseWriter& w, const std::string& location) {
  w.SetHeader("Location", location);
  w.WriteHeader(301);
}

Error lassoError(int rc) { return errors::New(lasso_strerror(rc)); }

// Wiped when it goes: it holds a private key.
struct SecretText {
  // Declaring the destructor removes the implicit move, so moving a SecretText copies the text,
  // and the source still holds the key until its own destructor wipes it.
  std::string text;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Writes the key as unencrypted PEM, since no cipher is given. Returns nullopt if the buffer
// cannot be made or the key cannot be written.
std::optional<SecretText> keyPEM(const util::crypt::PrivateKey& key) {
  BIO* bio = BIO_new(BIO_s_secmem());
  if (bio == nullptr) return std::nullopt;
  std::optional<SecretText> out;
  if (PEM_write_bio_PrivateKey(bio, key.Native(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio, &mem);
    out.emplace();
    // Copied before BIO_free, because mem points into the BIO. A single assign to an empty string
    // also leaves no smaller, outgrown buffer with key text in it.
    out->text.assign(mem->data, mem->length);
  }
  BIO_free(bio);
  return out;
}

// The DER bytes in base64 without the PEM header and footer lines, which is the form an
// X509Certificate element holds.
std::string certificateBody(const util::crypt::Certificate& c) { return util::Base64Encode(c.DER()); }

std::string validUntil48h() {
  return FormatXMLTime(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + std::chrono::hours(48)));
}

// One request's view of the settings and the SAML objects made for it.
struct exchange {
  // These four are references to HandleSSO's arguments, so an exchange must not be kept after that
  // call returns.
  const Config& cfg;
  project::ResponseWriter& w;
  const auth::authcontext::Request& r;
  const ErrorHandler& onError;
  // Empty at first and filled by HandleSSO in stages. handleError uses none of the fields from
  // here down, so it works at any stage.
  std::string acsURL;
  std::string metadataURL;
  EntityDescriptor idp;
  EncryptionInfo info;
  GObjectPtr<LassoServer> server;

  // Requests for the metadata get a plain 500 with a fixed text, and the cause goes to the debug
  // log only. Every other path is left to the caller's onError.
  void handleError(const std::string& action, const Error& err) const {
    if (trimTrailingSlashes(r.Path()) == cfg.SP.GetMetadataURL()) {
      cfg.Debugf("SAML handling error trying to %s: %s", action, err.Message());
      writeText(w, 500, "Unable to obtain metadata");
      return;
    }
    onError(w, r, action, err);
  }
};

// The SP metadata as served: only what this server does, indented by two.
std::string spMetadata(const exchange& x, bool forLasso) {
  const Config& cfg = x.cfg;
  const bool signs = !cfg.SP.RequestSigningMethod.empty();
  // Taken once, so the entity and its SPSSODescriptor carry the same expiry.
  const std::string until = validUntil48h();
  const std::string cert = x.info.Certificate ? certificateBody(*x.info.Certificate) : "";
  // The methods flag adds the list of ciphers an IdP may use towards this key, which has meaning
  // only for encryption.
  auto keyDescriptor = [&](std::string_view use, bool methods) {
    std::string k = "    <md:KeyDescriptor use=\"" + std::string(use) +
                    "\">\n      <ds:KeyInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">\n        "
                    "<ds:X509Data>\n          <ds:X509Certificate>" +
                    cert + "</ds:X509Certificate>\n        </ds:X509Data>\n      </ds:KeyInfo>\n";
    if (methods) {
      for (std::string_view m :
           {"http://www.w3.org/2001/04/xmlenc#aes128-cbc", "http://www.w3.org/2001/04/xmlenc#aes192-cbc",
            "http://www.w3.org/2001/04/xmlenc#aes256-cbc", "http://www.w3.org/2001/04/xmlenc#rsa-oaep-mgf1p"}) {
        k += "      <md:EncryptionMethod Algorithm=\"" + std::string(m) + "\"></md:EncryptionMethod>\n";
      }
    }
    return k + "    </md:KeyDescriptor>\n";
  };
  std::string x2 = "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" validUntil=\"" + until +
                   "\" entityID=\"" + EscapeXML(x.metadataURL) + "\">\n  <md:SPSSODescriptor validUntil=\"" + until +
                   "\" protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\" AuthnRequestsSigned=\"" +
                   (signs ? "true" : "false") + "\" WantAssertionsSigned=\"true\">\n";
  // The served document announces a signing key only when requests are signed, but the library's
  // copy has it in either case. With an encryption certificate set and no signing method, forLasso
  // false gives the encryption key alone and forLasso true gives both. All descriptors carry the
  // same certificate.
  if (!cfg.SP.EncryptionCertificate.empty()) {
    x2 += keyDescriptor("encryption", true);
    if (signs || forLasso) x2 += keyDescriptor("signing", false);
  } else if (!cfg.SP.SigningCertificate.empty() && (signs || forLasso)) {
    x2 += keyDescriptor("signing", false);
  }
  // A format that AsNameIDFormat does not know is left out of the document.
  auto [format, known] = AsNameIDFormat(cfg.SP.NameIDFormat);
  if (known) x2 += "    <md:NameIDFormat>" + format + "</md:NameIDFormat>\n";
  x2 += "    <md:AssertionConsumerService Binding=\"" + std::string(kBindingHTTPPost) + "\" Location=\"" +
        EscapeXML(x.acsURL) + "\" index=\"1\"></md:AssertionConsumerService>\n  </md:SPSSODescriptor>\n" +
        "</md:EntityDescriptor>";
  return x2;
}

// Anything but the two names tested here, an empty setting included, gives SHA-256.
LassoSignatureMethod signatureMethod(std::string_view name) {
  if (name == "sha1") return LASSO_SIGNATURE_METHOD_RSA_SHA1;
  if (name == "sha512") return LASSO_SIGNATURE_METHOD_RSA_SHA512;
  // Also the method of everything else the object signs: the library's
  // own default is SHA-1.
  return LASSO_SIGNATURE_METHOD_RSA_SHA256;
}

// Reads x.idp, x.info and both URLs, so HandleSSO must have filled them. The library has to be
// initialised before any of its other functions is called.
Result<GObjectPtr<LassoServer>> newServiceProvider(const exchange& x) {
  HY_TRY(InitLasso());
  std::optional<SecretText> key;
  if (x.info.Key) {
    key = keyPEM(*x.info.Key);
    if (!key) return Unexpected(errors::New("cannot encode the SP private key"));
  }
  std::string cert = x.info.Certificate ? x.info.Certificate->PEM() : "";
  // The library takes the provider's own identity from this text, so it must be built from the
  // same URLs as the metadata served to the IdP.
  std::string md = spMetadata(x, true);
  GObjectPtr<LassoServer> server(lasso_server_new_from_buffers(md.c_str(), key ? key->text.c_str() : nullptr, nullptr,
                                                               cert.empty() ? nullptr : cert.c_str()));
  if (!server) return Unexpected(errors::New("cannot make the SAML service provider"));
  server->signature_method = signatureMethod(x.cfg.SP.RequestSigningMethod);
  // The descriptor is written out again rather than passing on the original document, so the
  // library sees just the entity that was chosen and checked, also when it was built from
  // settings.
  std::string idp = MarshalEntityDescriptor(x.idp);
  int rc = lasso_server_add_provider_from_buffer(server.get(), LASSO_PROVIDER_ROLE_IDP, idp.c_str(), nullptr, nullptr);
  if (rc != 0) return Unexpected(Errorf("cannot read the IdP metadata: %s", lasso_strerror(rc)));
  // The same key serves for signing and for decryption, but it is registered for decryption only
  // when an encryption key is configured.
  if (!x.cfg.SP.EncryptionKey.empty() && key) {
    rc = lasso_server_set_encryption_private_key_with_password(server.get(), key->text.c_str(), nullptr);
    if (rc != 0) return Unexpected(Errorf("cannot load the SP decryption key: %s", lasso_strerror(rc)));
  }
  return server;
}

void handleMetadata(const exchange& x) {
  std::string body = spMetadata(x, false);
  auto query = x.r.Query();
  auto view = query.find("view");
  // A non-empty view parameter, as in "?view=1", shows the XML in the browser; without it the
  // document is offered as a download.
  if (view != query.end() && !view->second.empty() && !view->second[0].empty()) {
    x.w.SetHeader("Content-Type", "application/xml; charset=utf-8");
  } else {
    x.w.SetHeader("Content-Type", "application/samlmetadata+xml; charset=utf-8");
    x.w.SetHeader("Content-Disposition", "attachment; filename=\"" + std::string(kMetadataFileName) + "\"");
  }
  // The 40 are what surrounds the body below: 39 bytes of kXMLHeader with its line break, and one
  // final line break. A change to either needs a change here, or clients will wait for missing
  // bytes or cut the document short.
  x.w.SetHeader("Content-Length", std::to_string(body.size() + 40));
  x.w.WriteHeader(200);
  std::string all = std::string(kXMLHeader) + body + "\n";
  if (io::IOResult wr = x.w.Write(all); !wr) x.handleError("write metadata response", *wr.err);
}

// Takes the first endpoint with this binding over all descriptors, and returns an empty string
// when there is none.
std::string firstSSOLocation(const EntityDescriptor& idp, std::string_view binding) {
  for (const IDPSSODescriptor& d : idp.IDPSSODescriptors) {
    for (const Endpoint& e : d.SingleSignOnServices) {
      if (e.Binding == binding) return e.Location;
    }
  }
  return "";
}

// Replaces a string the library owns. The new value must come from GLib's allocator, because the
// library frees it with g_free, and it must not point into the old one, which is freed first. An
// empty value becomes null, so an optional attribute is left out.
void assign(char*& field, std::string_view value) {
  g_free(field);
  field = value.empty() ? nullptr : g_strndup(value.data(), value.size());
}

void handleSSOStart(const exchange& x) {
  const Config& cfg = x.cfg;
  // When this side may not start a login, the browser is sent to the IdP without a request, so no
  // ID is made or remembered.
  if (!CanSPInitiate(cfg.SSOInitiation)) {
    redirect(x.w, firstSSOLocation(x.idp, kBindingHTTPRedirect));
    return;
  }
  cfg.Debugf("Creating authentication request");
  const bool post = cfg.IDP.SingleSignOnPostBinding;
  const std::string_view binding = post ? kBindingHTTPPost : kBindingHTTPRedirect;
  const std::string location = firstSSOLocation(x.idp, binding);

  GObjectPtr<LassoLogin> login(lasso_login_new(x.server.get()));
  if (!login) return x.handleError("create an authentication request", errors::New("cannot make a SAML login"));
  LassoProfile* profile = LASSO_PROFILE(login.get());
  // Signing is either forced or forbidden, so whether a request is signed follows from the
  // settings and the key and not from the library's own judgement.
  const bool signs = !AsSigningMethod(cfg.SP.RequestSigningMethod).first.empty() && x.info.Key;
  lasso_profile_set_signature_hint(profile,
                                   signs ? LASSO_PROFILE_SIGNATURE_HINT_FORCE : LASSO_PROFILE_SIGNATURE_HINT_FORBID);
  // Creates profile->request, which the casts below rely on.
  int rc = lasso_login_init_authn_request(login.get(), x.idp.EntityID.c_str(),
                                          post ? LASSO_HTTP_METHOD_POST : LASSO_HTTP_METHOD_REDIRECT);
  if (rc != 0) return x.handleError("create an authentication request", lassoError(rc));
  auto random = util::CryptoRandomBytes(20);
  if (!random) return x.handleError("create an authentication request", random.error());
  // 20 random bytes become 40 hex digits; the "id-" prefix is also needed because an XML ID may
  // not start with a digit.
  const std::string id = "id-" + util::HexEncode(*random);

  auto* request = LASSO_SAMLP2_AUTHN_REQUEST(profile->request);
  auto* abstract = LASSO_SAMLP2_REQUEST_ABSTRACT(request);
  // These changes must come before the message is built: that step serialises the request and
  // signs it, so a later edit would not be sent.
  assign(abstract->ID, id);
  assign(abstract->Destination, location);
  assign(request->ProtocolBinding, binding);
  // SAML lets a request name the consumer service by index or by URL and binding, not both; a
  // negative index leaves the attribute out.
  request->AssertionConsumerServiceIndex = -1;
  assign(request->AssertionConsumerServiceURL, x.acsURL);
  if (request->NameIDPolicy != nullptr) {
    request->NameIDPolicy->AllowCreate = TRUE;
    std::string format = AsNameIDFormat(cfg.SP.NameIDFormat).first;
    // The unspecified format asks for nothing in particular, so Format is dropped and the IdP may
    // choose.
    assign(request->NameIDPolicy->Format, format == kNameIDFormatUnspecified ? "" : format);
  }
  // The IdP gets the request ID as RelayState. The caller's own state stays on this side, stored
  // under that ID, and handleSSOFinish looks it up again.
  assign(profile->msg_relayState, id);
  rc = lasso_login_build_authn_request_msg(login.get());
  if (rc != 0) {
    return x.handleError(post ? "create an authentication request" : "redirect authentication request", lassoError(rc));
  }

  std::string state;
  auto query = x.r.Query();
  if (auto it = query.find(cfg.SP.GetRelayStateParam()); it != query.end() && !it->second.empty()) {
    state = it->second[0];
  }
  // Stored once the message has been built, so a failed build leaves no entry, and before anything
  // is sent, so the ID is known when the response arrives. A refusal from putState ends the login
  // here.
  if (!cfg.ids->putState(id, state)) {
    return x.handleError("log in", errors::New("too many open authentication requests"));
  }
  if (post) {
    cfg.Debugf("Returning authentication request as POST");
    // The page submits itself when loaded; the visible button serves browsers without scripts. The
    // URL and the message come from the library and are escaped for use inside attributes.
    std::string form =
        "<!DOCTYPE html><html><body onload=\"document.getElementById('SAMLRequestForm').submit()\">"
        "<form method=\"post\" id=\"SAMLRequestForm\" action=\"" +
        EscapeXML(profile->msg_url != nullptr ? profile->msg_url : location) +
        "\"><input type=\"hidden\" name=\"SAMLRequest\" value=\"" +
        EscapeXML(profile->msg_body != nullptr ? profile->msg_body : "") +
        "\" /><input type=\"hidden\" name=\"RelayState\" value=\"" + EscapeXML(id) +
        "\" /><input id=\"SAMLSubmitButton\" type=\"submit\" value=\"Submit\" /></form></body></html>";
    x.w.SetHeader("Content-Type", "text/html");
    x.w.WriteHeader(200);
    if (io::IOResult wr = x.w.Write(form); !wr) x.handleError("write authentication request", *wr.err);
    return;
  }
  cfg.Debugf("Returning authentication request as redirect");
  if (profile->msg_url == nullptr) {
    return x.handleError("redirect authentication request", errors::New("no redirect URL was made"));
  }
  redirect(x.w, profile->msg_url);
}

// The order matters: decode, run the package's checks, run the library's, then mark the assertion
// as used. The returned assertion is the one VerifyResponse produced; the library's result serves
// only to accept or refuse.
Result<VerifiedAssertion> getAssertion(const exchange& x) {
  const Config& cfg = x.cfg;
  // A request without a body is read as an empty form and fails below for lack of a SAMLResponse.
  HY_TRY_ASSIGN(util::QueryArgs form, util::ParseQuery(x.r.Body.value_or("")));
  std::vector<std::string> possible;
  // A login started here must answer one of the open request IDs. One started by the IdP answers
  // none, so it adds an empty ID. If both are allowed, the list holds both kinds.
  if (CanSPInitiate(cfg.SSOInitiation)) possible = cfg.ids->getIds();
  if (CanIDPInitiate(cfg.SSOInitiation)) possible.emplace_back();

  auto it = form.find("SAMLResponse");
  if (it == form.end() || it->second.empty() || it->second[0].empty()) {
    return Unexpected(errors::New("the form carries no SAMLResponse"));
  }
  const std::string& encoded = it->second[0];
  HY_TRY_ASSIGN(std::string xml, util::Base64Decode(encoded));

  ResponseChecks checks;
  checks.IdPEntityID = x.idp.EntityID;
  for (const IDPSSODescriptor& d : x.idp.IDPSSODescriptors) {
    for (const KeyDescriptor& k : d.KeyDescriptors) {
      // Keys marked for encryption are skipped, so a signature made with such a key is not
      // accepted as the IdP's.
      if (k.Use == "signing" || k.Use.empty()) {
        checks.IdPCertificates.insert(checks.IdPCertificates.end(), k.Certificates.begin(), k.Certificates.end());
      }
    }
  }
  // Both values come from this request's base URL, so they must match what the IdP was told in the
  // served metadata.
  checks.ACSURL = x.acsURL;
  checks.Audience = x.metadataURL;
  checks.PossibleIDs = std::move(possible);
  checks.AllowSHA1 = cfg.IDP.AllowSHA1Signatures;
  checks.Now = std::chrono::system_clock::now();
  std::optional<SecretText> decryptionKey;
  if (!cfg.SP.EncryptionKey.empty() && x.info.Key) {
    decryptionKey = keyPEM(*x.info.Key);
    if (decryptionKey) checks.DecryptionKeyPEM = decryptionKey->text;
  }
  // Our checks first: the library's parser never sees a document they
  // refuse (a DOCTYPE among them).
  auto verified = VerifyResponse(checks, xml);
  // The copy in checks is an ordinary string that nothing else wipes; decryptionKey wipes itself.
  // Done before the result is looked at, so it covers the failure path too.
  OPENSSL_cleanse(checks.DecryptionKeyPEM.data(), checks.DecryptionKeyPEM.size());
  if (!verified) return Unexpected(verified.error());
  VerifiedAssertion a = std::move(*verified);

  GObjectPtr<LassoLogin> login(lasso_login_new(x.server.get()));
  if (!login) return Unexpected(errors::New("cannot make a SAML login"));
  // Our checks demanded a signature over the assertion, its own or the
  // response's, and verified every one present. The library's default
  // verifies what is there and still refuses a response with neither;
  // forcing it would demand both, which many identity providers never send.
  lasso_profile_set_signature_verify_hint(LASSO_PROFILE(login.get()), LASSO_PROFILE_SIGNATURE_VERIFY_HINT_MAYBE);
  // The library gets the text as posted and decodes it itself; the cast is there because its
  // signature lacks const.
  int rc = lasso_login_process_authn_response_msg(login.get(), const_cast<gchar*>(encoded.c_str()));
  if (rc != 0) return Unexpected(lassoError(rc));

  // Comes last, so a response refused by one of the checks does not use up its assertion. A second
  // arrival of the same assertion is refused here.
  if (!cfg.ids->useAssertion(a.ID, std::chrono::system_clock::time_point(a.NotOnOrAfter))) {
    return Unexpected(errors::New("assertion has already been used"));
  }
  return a;
}

// Takes both the raw attributes and the cleaned ones: the first show which values were dropped,
// the second what the handler will receive.
void debugAssertion(const Config& cfg, const VerifiedAssertion& a, const Attributes& attrs) {
  if (!a.HasNameID) {
    cfg.Debugf("Assertion has no NameID entry");
  } else {
    cfg.Debugf("Assertion NameID format: %s", a.NameIDFormat);
    cfg.Debugf("Assertion NameID value: %s", a.NameID);
  }
  for (const auto& [name, raw] : a.Attributes) {
    std::string trimmed(util::TrimSpace(name));
    for (const std::string& v : raw) {
      if (util::TrimSpace(v).empty()) {
        cfg.Debugf("Attribute '%s' contained empty values that have been ignored", trimmed);
      }
    }
    auto it = attrs.find(trimmed);
    std::string joined;
    if (it != attrs.end()) {
      // The separator carries the inner quotes and the format string the outer ones, so the values
      // a and b are logged as 'a', 'b'.
      for (size_t i = 0; i < it->second.size(); i++) joined += (i ? "', '" : "") + it->second[i];
    }
    cfg.Debugf("Assertion attribute '%s': '%s'", trimmed, joined);
  }
}

void handleSSOFinish(const exchange& x, const AssertionHandler& onAssertion) {
  const Config& cfg = x.cfg;
  cfg.Debugf("Handling authentication response");
  auto a = getAssertion(x);
  if (!a) return x.handleError("read assertion from SAML response", a.error());
  std::string relay;
  // An assertion that answers a request carries the ID made in handleSSOStart, which leads back to
  // the stored state. One that answers none leaves relay empty. The RelayState field of the posted
  // form is not read.
  if (!a->InResponseTo.empty()) {
    auto state = cfg.ids->getState(a->InResponseTo);
    if (!state) return x.handleError("obtaining state", errors::New("unknown request ID specified"));
    relay = std::move(*state);
  }
  Attributes attrs = AssertionAttributes(*a);
  debugAssertion(cfg, *a, attrs);
  onAssertion(x.w, x.r, attrs, relay);
}

// Joins with a slash in any case, so an empty base path and "/saml/acs" give "//saml/acs" before
// CleanPath. The text is parsed and written once more, so an address that does not parse is
// reported here and not later by the IdP.
Result<std::string> joinedURL(const util::URL& base, const std::string& basePath, const std::string& path) {
  util::URL u = base;
  u.SetPath(util::CleanPath(basePath + "/" + path));
  std::string text = u.String();
  auto parsed = util::ParseURL(text);
  if (!parsed) return Unexpected(Errorf("parse '%s' as a URL: %w", text, parsed.error()));
  return parsed->String();
}

}  // namespace

Attributes AssertionAttributes(const VerifiedAssertion& a) {
  Attributes out;
  for (const auto& [name, unused] : a.Attributes) {
    std::string trimmed(util::TrimSpace(name));
    // Names that differ only in surrounding space share one entry, made when the first of them is
    // met.
    if (out.contains(trimmed)) continue;
    std::vector<std::string> values;
    for (const auto& [other, raw] : a.Attributes) {
      if (other != trimmed) continue;
      for (const std::string& v : raw) {
        std::string_view t = util::TrimSpace(v);
        // Blank values are dropped but the name stays, so an attribute with nothing but blanks
        // maps to an empty list.
        if (!t.empty()) values.emplace_back(t);
      }
      break;
    }
    out[trimmed] = std::move(values);
  }
  // Set after the loop, so the subject's identifier replaces an attribute that happens to be
  // called NameID.
  if (std::string_view id = util::TrimSpace(a.NameID); a.HasNameID && !id.empty()) out["NameID"] = {std::string(id)};
  return out;
}

void HandleSSO(const Config& cfg, project::ResponseWriter& w, const auth::authcontext::Request& r,
               const AssertionHandler& onAssertion, const ErrorHandler& onError) {
  // Set before anything can fail, so error answers carry these headers as well.
  w.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  w.SetHeader("Pragma", "no-cache");
  w.SetHeader("Expires", "0");
  if (!cfg.Debug) SilenceFallbackLogger();
  if (!CanSPInitiate(cfg.SSOInitiation)) cfg.ids->stopTicker();
  cfg.Debugf("SAML request received with path %s", std::string(r.Path()));

  exchange x{cfg, w, r, onError, {}, {}, {}, {}, nullptr};
  util::URL base;
  // The header gives the address users see when it differs from the one this server sees. Without
  // it, the scheme follows the connection and the host is the request's own, with an empty base
  // path.
  if (r.Header.Has("X-Saml-Base-Uri")) {
    std::string value = r.Header.Get("X-Saml-Base-Uri");
    auto u = util::ParseURL(value);
    if (!u) return x.handleError("parse '" + value + "' as a URL", u.error());
    base = std::move(*u);
  } else {
    base.Scheme = r.TLS ? "https" : "http";
    base.Host = r.Host;
  }
  // Kept apart because joinedURL replaces the path of its copy. Query and fragment are cleared, or
  // they would be carried into both URLs and the entity ID.
  const std::string basePath = base.Path;
  base.RawQuery.clear();
  base.ForceQuery = false;
  base.Fragment.clear();
  base.RawFragment.clear();

  auto acs = joinedURL(base, basePath, cfg.SP.GetACSURL());
  if (!acs) return x.handleError("parse '" + cfg.SP.GetACSURL() + "' as a URL", acs.error());
  auto md = joinedURL(base, basePath, cfg.SP.GetMetadataURL());
  if (!md) return x.handleError("parse '" + cfg.SP.GetMetadataURL() + "' as a URL", md.error());
  x.acsURL = std::move(*acs);
  x.metadataURL = std::move(*md);

  // The factory lives for this request only, so the metadata is loaded anew each time. Loading
  // comes before the path is looked at, so a failure here is reported ahead of a 404 or 405.
  idpFactory factory(cfg);
  auto idp = factory.getIDPMetadata();
  if (!idp) return x.handleError("determine IdP metadata", idp.error());
  x.idp = std::move(*idp);
  auto info = cfg.getEncryptionInfo();
  if (!info) return x.handleError("encryption error", info.error());
  x.info = std::move(*info);
  // Must follow the assignments of idp and info, as both go into the server object.
  auto server = newServiceProvider(x);
  if (!server) return x.handleError("determine IdP metadata", server.error());
  x.server = std::move(*server);

  const std::string path = trimTrailingSlashes(r.Path());
  const bool get = r.Method == "GET";
  // A known path with the wrong method falls through to the 405 at the end, as a GET of the ACS
  // path does; an unknown path gets 404.
  if (path == cfg.SP.GetInitiationURL()) {
    if (get) return handleSSOStart(x);
  } else if (path == cfg.SP.GetACSURL()) {
    if (r.Method == "POST") return handleSSOFinish(x, onAssertion);
  } else if (path == cfg.SP.GetMetadataURL()) {
    if (get) return handleMetadata(x);
  } else {
    return writeText(w, 404, "404 page not found");
  }
  writeText(w, 405, "405 method not allowed");
}

}  // namespace halyard::saml::sp
