#include "kubernetes/objects.h"

namespace halyard::kubernetes {

namespace {
const Object kNull;
}

std::string StringAt(const Object& obj, std::initializer_list<std::string_view> path) {
  const Object* cur = &obj;
  for (std::string_view step : path) {
    if (!cur->is_object()) return "";
    auto it = cur->find(step);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

const Object& Labels(const Object& obj) {
  if (!HasMetadata(obj)) return kNull;
  auto it = obj["metadata"].find("labels");
  return it == obj["metadata"].end() ? kNull : *it;
}

bool HasMetadata(const Object& obj) {
  return obj.is_object() && obj.contains("metadata") && obj["metadata"].is_object();
}

}  // namespace halyard::kubernetes
