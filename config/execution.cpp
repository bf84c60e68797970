#include "config/execution.h"

#include "config/configuration.h"
#include "config/resolve_steps.h"
#include "config/runas.h"
#include "project/project.h"
#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::config {

namespace {

constexpr std::string_view kQualifiedNameFmt = "([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]";
constexpr std::string_view kQualifiedNameMsg =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric character";
constexpr std::string_view kSubdomainFmt = "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";
constexpr std::string_view kSubdomainMsg =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start "
    "and end with an alphanumeric character";

bool isAlnum(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'); }
bool isLowerAlnum(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); }

bool matchesQualifiedName(std::string_view s) {
  if (s.empty() || !isAlnum(s.front()) || !isAlnum(s.back())) return false;
  for (char ch : s) {
    if (!isAlnum(ch) && ch != '-' && ch != '_' && ch != '.') return false;
  }
  return true;
}

// Dot-separated labels of lower-case letters, digits and inner hyphens.
bool matchesSubdomain(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || !isLowerAlnum(label.front()) || !isLowerAlnum(label.back())) return false;
    for (char ch : label) {
      if (!isLowerAlnum(ch) && ch != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string regexError(std::string_view msg, std::string_view fmt, std::initializer_list<std::string_view> examples) {
  std::string out(msg);
  out += " (e.g. ";
  bool first = true;
  for (std::string_view e : examples) {
    if (!first) out += " or ";
    first = false;
    out += "'" + std::string(e) + "', ";
  }
  out += "regex used for validation is '" + std::string(fmt) + "')";
  return out;
}

std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// One back end's data-directory settings, named for the messages.
struct dataDirSettings {
  std::string_view section;
  const std::string& dataDir;
  const std::string& pvcName;
  const std::string& nfsHost;
};

Status checkOffHostDataDir(zqlog::Logger& logger, const dataDirSettings& s) {
  if (!s.pvcName.empty()) {
    if (!s.dataDir.empty()) {
      return Unexpected(Errorf("%s.DataDir and %s.DataDirPVCName cannot both be defined", s.section, s.section));
    }
    if (!s.nfsHost.empty()) {
      logger.Warnf("%s.DataDirPVCName and %s.DataDirNFSHost are both configured. %s.DataDirNFSHost will be ignored", s.section,
                   s.section, s.section);
    }
    logger.Infof("The content data directory is configured to use a Kubernetes PersistentVolumeClaim: %s", s.pvcName);
    return Ok();
  }
  if (!s.nfsHost.empty()) {
    if (s.dataDir.empty()) {
      return Unexpected(Errorf("%s.DataDir must contain the NFS export path when %s.DataDirNFSHost is configured", s.section,
                               s.section));
    }
    logger.Infof("The content data directory is configured to use a raw NFS Volume: %s:%s", s.nfsHost, s.dataDir);
    return Ok();
  }
  if (s.dataDir.empty()) {
    return Unexpected(Errorf("cannot determine how to mount the Halyard data directory into content pods. See "
                             "%s.DataDirPVCName, %s.DataDirNFSHost, and %s.DataDir to configure a PVC, NFS location, or "
                             "local directory as the mount target",
                             s.section, s.section, s.section));
  }
  if (s.dataDir.find(':') != std::string::npos) {
    return Unexpected(Errorf("%s.DataDir must not contain a \":\" character. If you are attempting to mount an NFS "
                             "directory to a content pod, you should use either %s.DataDirPVCName or %s.DataDirNFSHost",
                             s.section, s.section, s.section));
  }
  logger.Infof("The content data directory is configured to use a local host path: %s", s.dataDir);
  return Ok();
}

constexpr std::string_view kRVersionMatchingDoc = "https://docs.kelbrook.example/halyard/admin/r/#r-version-matching";
constexpr std::string_view kPythonVersionMatchingDoc =
    "https://docs.kelbrook.example/halyard/admin/python/#python-version-matching";

}  // namespace

std::vector<std::string> QualifiedNameComplaints(std::string_view value) {
  std::vector<std::string> errs;
  std::vector<std::string> parts = splitAll(value, '/');
  std::string name;
  if (parts.size() == 1) {
    name = parts[0];
  } else if (parts.size() == 2) {
    const std::string& prefix = parts[0];
    name = parts[1];
    if (prefix.empty()) {
      errs.push_back("prefix part must be non-empty");
    } else {
      if (prefix.size() > 253) errs.push_back("prefix part must be no more than 253 characters");
      if (!matchesSubdomain(prefix)) errs.push_back("prefix part " + regexError(kSubdomainMsg, kSubdomainFmt, {"example.com"}));
    }
  } else {
    errs.push_back("a qualified name " + regexError(kQualifiedNameMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}) +
                   " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
    return errs;
  }
  if (name.empty()) {
    errs.push_back("name part must be non-empty");
  } else if (name.size() > 63) {
    errs.push_back("name part must be no more than 63 characters");
  }
  if (!matchesQualifiedName(name)) {
    errs.push_back("name part " + regexError(kQualifiedNameMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}));
  }
  return errs;
}

Result<std::map<std::string, std::string>> validateAnnotations(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (const std::string& entry : entries) {
    std::vector<std::string> parts = splitAll(entry, '=');
    if (parts.size() != 2) return Unexpected(Errorf("invalid annotation: %s", parts));
    std::string name(trimSpace(parts[0]));
    std::vector<std::string> complaints = QualifiedNameComplaints(name);
    if (!complaints.empty()) {
      std::string joined;
      for (size_t i = 0; i < complaints.size(); i++) joined += (i ? ";" : "") + complaints[i];
      return Unexpected(Errorf("%s is not a valid annotation name: %s", name, joined));
    }
    out[name] = std::string(trimSpace(parts[1]));
  }
  return out;
}

Status resolveExecutionModel(Configuration& c, const CurrentAccount& current) {
  if (project::EngineEdition()) return Ok();
  const bool root = isRoot(current.User);
  const auto& l = c.Launcher;
  const bool unmounted = c.Applications.UnmountedExecution;
  const auto needsRoot = [] {
    return Unexpected(errors::New("The active execution model requires Halyard to run as an administrative user"));
  };

  if (l.Enabled) {
    if (unmounted) return Unexpected(errors::New("Applications.UnmountedExecution and Launcher.Enabled cannot both be true"));
    if (c.Kubernetes.Enabled) return Unexpected(errors::New("Kubernetes.Enabled and Launcher.Enabled cannot both be true"));
    if (l.Local && l.Kubernetes) return Unexpected(errors::New("Launcher.Local and Launcher.Kubernetes cannot both be true"));
    if (!l.Local && !l.Kubernetes) {
      return Unexpected(errors::New("either Launcher.Local or Launcher.Kubernetes must be true when Launcher.Enabled is true"));
    }
    if (l.Kubernetes) return Ok();
    return root ? Status(Ok()) : needsRoot();
  }
  if (c.Kubernetes.Enabled) {
    if (unmounted) return Unexpected(errors::New("Applications.UnmountedExecution and Kubernetes.Enabled cannot both be true"));
    return Ok();
  }
  return root ? Status(Ok()) : needsRoot();
}

Status resolveLauncherHalyardDir(Configuration& c) {
  if (c.Launcher.Enabled && c.Launcher.Kubernetes && c.Launcher.HalyardDir.empty()) {
    return Unexpected(errors::New("Launcher.HalyardDir must be configured when Launcher.Kubernetes is true"));
  }
  return Ok();
}

Status resolveOffHostDataDir(Configuration& c) {
  auto& logger = *c.Logger();
  if (c.Launcher.Enabled && c.Launcher.Kubernetes) {
    return checkOffHostDataDir(logger, {"Launcher", c.Launcher.DataDir, c.Launcher.DataDirPVCName, c.Launcher.DataDirNFSHost});
  }
  if (c.Kubernetes.Enabled) {
    return checkOffHostDataDir(logger,
                               {"Kubernetes", c.Kubernetes.DataDir, c.Kubernetes.DataDirPVCName, c.Kubernetes.DataDirNFSHost});
  }
  return Ok();
}

Status resolveKubernetesAnnotations(Configuration& c) {
  if (c.Launcher.Enabled && c.Launcher.Kubernetes) {
    auto interactive = validateAnnotations(c.Launcher.KubernetesInteractiveContentAnnotations);
    if (!interactive) {
      return Unexpected(Errorf("Launcher.KubernetesInteractiveContentAnnotation is not valid: %w", interactive.error()));
    }
    auto rendered = validateAnnotations(c.Launcher.KubernetesRenderedContentAnnotations);
    if (!rendered) return Unexpected(Errorf("Launcher.KubernetesRenderedContentAnnotation is not valid: %w", rendered.error()));
    c.Launcher.kubernetesInteractiveContentAnnotationsMap = std::move(*interactive);
    c.Launcher.kubernetesRenderedContentAnnotationsMap = std::move(*rendered);
    return Ok();
  }
  if (c.Kubernetes.Enabled) {
    auto interactive = validateAnnotations(c.Kubernetes.InteractiveContentAnnotation);
    if (!interactive) return Unexpected(Errorf("Kubernetes.InteractiveContentAnnotation is not valid: %w", interactive.error()));
    auto rendered = validateAnnotations(c.Kubernetes.RenderedContentAnnotation);
    if (!rendered) return Unexpected(Errorf("Kubernetes.RenderedContentAnnotation is not valid: %w", rendered.error()));
    c.Kubernetes.interactiveContentAnnotationsMap = std::move(*interactive);
    c.Kubernetes.renderedContentAnnotationsMap = std::move(*rendered);
  }
  return Ok();
}

void resolveVersionMatching(Configuration& c) {
  auto& logger = *c.Logger();
  if (c.R.VersionMatching) {
    logger.Warnf("Warning: R.VersionMatching is configured but it is encouraged to rely on version matching via content "
                 "manifest.json. See more at %s",
                 kRVersionMatchingDoc);
  } else {
    c.R.VersionMatching = VersionMatchingType("nearest");
  }
  if (c.Python.VersionMatching) {
    logger.Warnf("Warning: Python.VersionMatching is configured but it is encouraged to rely on version matching via "
                 "content manifest.json. See more at %s",
                 kPythonVersionMatchingDoc);
  } else {
    c.Python.VersionMatching = PythonVersionMatchingType("major-minor");
  }
}

Status resolveContainerizationSettings(Configuration& c) {
  if (!c.EarlyAccess.Containerization) return Ok();
  if (!c.IsOffHostExecution()) return Unexpected(errors::New("off-host execution must be enabled to use containerization"));
  if (c.Buildpacks.DefaultBuildImage.empty()) {
    return Unexpected(errors::New("Buildpacks.DefaultBuildImage is required when containerization is enabled"));
  }
  if (c.Buildpacks.PlatformAPIVersion.empty()) {
    return Unexpected(errors::New("Buildpacks.PlatformAPIVersion is required when containerization is enabled"));
  }
  if (c.Buildpacks.ContentImageRepository.empty()) {
    return Unexpected(errors::New("Buildpacks.ContentImageRepository is required when containerization is enabled"));
  }
  return Ok();
}

}  // namespace halyard::config
