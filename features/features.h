// Key features: the product feature a deployed bundle uses, named from its
// manifest's metadata, so that the store can record feature usage.
#pragma once

#include <string>

#include "manifest/manifest.h"
#include "util/errors.h"

namespace halyard::features {

// The name of one key feature ("static", "python_dash", ...).
class Feature {
 public:
  Feature() = default;
  explicit Feature(std::string name) : name_(std::move(name)) {}
  const std::string& String() const { return name_; }
  friend bool operator==(const Feature&, const Feature&) = default;

 private:
  std::string name_;
};

// "AppMode is not being tracked as a key feature.": a mode whose use is not
// recorded (TensorFlow models, proxied content).
extern const Error ErrUntrackedMode;

// The feature of a bundle's metadata: its app mode, with the content
// category for static content and the parameters flag for reports. An
// unknown mode text gives the mode parser's error; a tracked mode without
// a feature "cannot map app_mode=%v content_category=%v has_parameters=%v
// to a feature".
[[nodiscard]] Result<Feature> FromManifestMetadata(const manifest::Metadata& metadata);

// Whether err itself is ErrUntrackedMode.
bool IsUntracked(const Error& err);

}  // namespace halyard::features
