// The one copy of nlohmann::ordered_json's classes (util/nlohmann_json.h);
// a unit of its own, so the two compile side by side.
#include "util/nlohmann_json.h"

HALYARD_NLOHMANN_JSON_CLASSES(, nlohmann::ordered_map)
