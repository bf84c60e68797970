// The one copy of nlohmann::json's classes (util/nlohmann_json.h).
#include "util/nlohmann_json.h"

HALYARD_NLOHMANN_JSON_CLASSES(, std::map)
