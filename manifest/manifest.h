// The manifest.json of a bundle: what the content is, which runtimes and
// packages it needs, where it asks to run. Read at deployment and whenever a
// build, render or content process is prepared; written only for self-test
// bundles. A Manifest is a plain value, never changed after reading.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/value.h"

namespace halyard::manifest {

// A JSON boolean that may be null: Valid tells whether a value was given.
struct NullBool {
  bool Value = false;
  bool Valid = false;

  // Value when Valid, else def.
  bool AsBool(bool def) const { return Valid ? Value : def; }
  friend bool operator==(const NullBool&, const NullBool&) = default;
};

struct Metadata {
  std::string AppMode;          // "appmode": a literal mode name
  std::string ContentCategory;  // "content_category"
  std::string PrimaryXdm;       // "primary_xdm"
  std::string PrimaryHtml;      // "primary_html"
  std::string EntryPoint;       // "entrypoint"
  bool HasParameters = false;   // "has_parameters"
  std::string ProxiedURL;       // "proxied_url"
};

struct PythonPackageManager {
  std::string Name;         // "name", such as "pip"
  std::string Version;      // "version"
  std::string PackageFile;  // "package_file", such as "requirements.txt"
  NullBool AllowUv;         // "allow_uv"
};

struct Python {
  std::string Version;  // "version"; empty: no Python
  PythonPackageManager PackageManager;  // "package_manager"
};

struct Jupyter {
  bool HideAllInput = false;     // "hide_all_input"
  bool HideTaggedInput = false;  // "hide_tagged_input"
};

struct Scrivel {
  std::string Version;               // "version"; empty: not used
  std::vector<std::string> Engines;  // "engines", such as "knitr", "jupyter"
};

struct EnvironmentManagement {
  NullBool R;       // "r"
  NullBool Python;  // "python"
};

// A version requirement in specifier syntax; empty means none.
struct Runtime {
  std::string Requires;  // "requires"
};

struct RRuntime {
  std::string Requires;                     // "requires"
  std::string PackageRepositoryResolution;  // "package_repository_resolution": lax, strict, legacy, lockfile
};

struct Environment {
  std::string Identifier;  // "identifier": the execution environment asked for
  std::string Image;       // "image"
  manifest::EnvironmentManagement EnvironmentManagement;  // "environment_management"
  NullBool StickyWorkerCookie;  // "sticky_worker_cookie"; absent or null means true
  RRuntime R;        // "r"
  Runtime Python;    // "python"
  Runtime Scrivel;   // "scrivel"
};

// One R package, keyed by name in Manifest::Packages.
struct Package {
  std::string Source;      // "Source": a repository name, "Bioconductor", "github", ...
  std::string Repository;  // "Repository": URL installed from
  std::map<std::string, std::string> Description;  // "Description": the DESCRIPTION fields
};

struct Extension {
  std::string Name;                   // "name"
  std::string Title;                  // "title"
  std::string Description;            // "description"
  std::string Homepage;               // "homepage"
  std::string Version;                // "version"
  std::string MinimumHalyardVersion;  // "minimumHalyardVersion"
};

struct IntegrationRequest {
  std::string Guid;         // "guid"
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string AuthType;     // "auth_type"
  std::string Type;         // "type"
  ValueMap Config;          // "config": settings the integration must match
};

struct Manifest {
  int64_t Version = 0;   // "version": kept, never interpreted
  std::string Platform;  // "platform": the R version published with
  manifest::Metadata Metadata;        // "metadata"
  manifest::Python Python;            // "python"
  manifest::Jupyter Jupyter;          // "jupyter"
  manifest::Scrivel Scrivel;          // "scrivel"
  manifest::Environment Environment;  // "environment"
  std::optional<std::map<std::string, Package>> Packages;  // "packages"; null when absent
  std::optional<manifest::Extension> Extension;           // "extension"
  std::vector<IntegrationRequest> IntegrationRequests;    // "integration_requests"

  std::string AppMode() const { return Metadata.AppMode; }
  std::string RVersion() const { return Platform; }
  std::string PrimaryXdm() const { return Metadata.PrimaryXdm; }
  std::string PrimaryHtml() const { return Metadata.PrimaryHtml; }
  std::string EntryPoint() const { return Metadata.EntryPoint; }
  std::string ContentCategory() const { return Metadata.ContentCategory; }
  bool HasParameters() const { return Metadata.HasParameters; }
  bool HasPython() const { return !Python.Version.empty(); }
  bool HasScrivel() const { return !Scrivel.Version.empty(); }
  // "knitr" among the engines, compared exactly.
  bool ScrivelNeedsR() const;
  // "jupyter" among the engines, compared exactly.
  bool ScrivelNeedsJupyter() const;
  bool HasExtension() const { return Extension.has_value(); }
  std::optional<manifest::Extension> GetExtension() const { return Extension; }
  bool HasIntegrationRequests() const { return !IntegrationRequests.empty(); }
};

// Why a manifest could not be read: "Cannot open manifest" or "Cannot parse
// manifest", and the underlying failure. The error's text is "message: cause".
class ReadError final : public ErrorDetail {
 public:
  ReadError(std::string message, Error cause) : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override;
  // The message alone, without the cause.
  const std::string& message() const { return message_; }
  const Error& Cause() const { return cause_; }

 private:
  std::string message_;
  Error cause_;
};

// Decodes JSON text. Keys match without regard to letter case, unknown keys
// are ignored, null leaves a member empty; a value of the wrong type fails
// the whole text (with the decoding error, not a ReadError).
[[nodiscard]] Result<Manifest> ParseManifest(std::string_view json);

// Reads and decodes the file. Fails with a ReadError (find it with
// errors::As): "Cannot open manifest" when the file cannot be read, "Cannot
// parse manifest" when it is not a valid manifest.
[[nodiscard]] Result<Manifest> ReadManifest(std::string_view path);

// The compact JSON text WriteManifest writes, without its final newline.
std::string MarshalManifest(const Manifest& m);

// Creates or truncates dirname/manifest.json (mode 0666 before the umask)
// and writes the manifest and a newline. A failed close is not reported.
[[nodiscard]] Status WriteManifest(std::string_view dirname, const Manifest& m);

// The runtime kind of a literate document from its front matter: "server",
// "session" or "unknown". Never fails: any failure gives "unknown".
std::string GetRuntimeKindFile(std::string_view filename);

}  // namespace halyard::manifest
