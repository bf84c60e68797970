// The model server's metadata as the landing page shows it: the fields read
// from its REST metadata answer, their text forms and the page itself.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "project/template.h"
#include "util/errors.h"

namespace halyard::services::content::tensorflow {

// A tensor's data type; String() gives its description, or the raw name
// outside the ten known ones.
struct Dtype {
  std::string name;
  std::string String() const;
};

struct Dim {
  std::string Size;  // a number in text, "-1" for any size
  std::string Name;
};

struct TensorShape {
  std::vector<Dim> Dims;
  bool UnknownRank = false;
  // "(<unknown>)" with an unknown rank, else "(<any>, batch[3])".
  std::string String() const;
};

struct TensorInfo {
  Dtype Type;
  TensorShape Shape;
  std::string Name;
  // "<<A tensor of floating point values with shape (<any>)>>".
  std::string String() const;
};

// Tensors by name, in name order.
struct TensorMap {
  std::map<std::string, TensorInfo> tensors;
  // "{}" when empty, the one tensor's text alone, else one line per tensor.
  std::string String() const;
};

struct SignatureDef {
  TensorMap Inputs;
  TensorMap Outputs;
  std::string MethodName;
};

struct ModelSpec {
  std::string Name;
  std::string SignatureName;
  std::string Version;
};

struct ModelMetadata {
  ModelSpec Spec;
  std::map<std::string, SignatureDef> Signatures;
};

// Decodes the metadata answer; fields of the wrong JSON type fail.
[[nodiscard]] Result<ModelMetadata> ParseModelMetadata(std::string_view json);

// The landing page of the model at hostedModelURL: "__" signatures left out,
// "serve" folded into "serving_default" when its tensors read the same, the
// others in name order. Fails with "Unable to write metadata HTML: %w".
[[nodiscard]] Result<std::string> generateHTML(const project::Template& page, const std::string& hostedModelURL,
                                               const ModelMetadata& metadata);

// The installed landing-page template.
[[nodiscard]] Result<project::Template> LoadMetadataTemplate();

}  // namespace halyard::services::content::tensorflow
