#include "environments/field_checks.h"

#include "util/filepath.h"
#include "util/fmt.h"

namespace halyard::environments {

namespace {

// The exact sets the messages promise; no wider notion of whitespace.
bool ContainsAny(std::string_view text, std::string_view set) { return text.find_first_of(set) != std::string_view::npos; }

constexpr std::string_view kControl = "\t\n\b\f\r";
constexpr std::string_view kControlButNewline = "\t\b\f\r";
constexpr std::string_view kWhitespace = "\t\n\b\f\r ";

}  // namespace

Status ValidateName(std::string_view name) {
  if (name.empty()) return std::unexpected(errors::New("name must not be empty"));
  if (ContainsAny(name, kWhitespace)) return std::unexpected(errors::New("name must not contain whitespace"));
  return {};
}

Status ValidateTitle(std::string_view title) {
  if (title.empty() || title.size() > 64) {
    return std::unexpected(errors::New("title must be between 1 and 64 characters"));
  }
  if (ContainsAny(title, kControl)) return std::unexpected(errors::New("title must not contain control characters"));
  return {};
}

Status ValidateDescription(std::string_view description) {
  if (description.size() > 4096) return std::unexpected(errors::New("description must be at most 4096 characters"));
  if (ContainsAny(description, kControlButNewline)) {
    return std::unexpected(errors::New("description must not contain control characters other than newline"));
  }
  return {};
}

Status ValidateClusterName(std::string_view clusterName) {
  if (clusterName != "Kubernetes") return std::unexpected(Errorf("cluster_name must be %q", "Kubernetes"));
  return {};
}

Status ValidateMatchingType(std::string_view matching) {
  if (matching.empty() || matching == "any" || matching == "exact" || matching == "none") return {};
  return std::unexpected(Errorf("invalid matching type %q", std::string(matching)));
}

Status ValidateInstallationPath(std::string_view path) {
  if (path.empty()) return std::unexpected(errors::New("installation path must not be empty"));
  if (ContainsAny(path, kControl)) {
    return std::unexpected(errors::New("installation path must not contain control characters"));
  }
  if (path.front() != '/') return std::unexpected(errors::New("installation path must be absolute"));
  if (util::CleanPath(path) != path) {
    return std::unexpected(errors::New("installation path must be clean (no relative components)"));
  }
  return {};
}

}  // namespace halyard::environments
