// nlohmann's JSON with the library's own classes for the two value types we
// use compiled once, in util (nlohmann_json.cpp, nlohmann_ordered_json.cpp).
// Their members were otherwise compiled again in every object that parses,
// dumps or walks a value: about a seventh of such an object's build time.
// Include this in place of <nlohmann/json.hpp>. Inline members still inline
// where the optimiser wants them; only the out-of-line copies go.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

// The classes for one object map type (std::map for nlohmann::json,
// nlohmann::ordered_map for ordered_json): the value, the parser and lexer
// of a string and of a character range (string_view, const char*), the
// writer, and the two builders the parser fills. EXTERN is `extern` for the
// declaration every unit sees and empty for the one definition.
#define HALYARD_NLOHMANN_JSON_CLASSES(EXTERN, Map)                                                        \
  EXTERN template class nlohmann::basic_json<Map>;                                                        \
  EXTERN template class nlohmann::detail::parser<                                                         \
      nlohmann::basic_json<Map>, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;  \
  EXTERN template class nlohmann::detail::lexer<                                                          \
      nlohmann::basic_json<Map>, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;  \
  EXTERN template class nlohmann::detail::parser<nlohmann::basic_json<Map>,                               \
                                                 nlohmann::detail::iterator_input_adapter<const char*>>;  \
  EXTERN template class nlohmann::detail::lexer<nlohmann::basic_json<Map>,                                \
                                                nlohmann::detail::iterator_input_adapter<const char*>>;   \
  EXTERN template class nlohmann::detail::serializer<nlohmann::basic_json<Map>>;                          \
  EXTERN template class nlohmann::detail::json_sax_dom_parser<nlohmann::basic_json<Map>>;                 \
  EXTERN template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::basic_json<Map>>;

HALYARD_NLOHMANN_JSON_CLASSES(extern, std::map)
HALYARD_NLOHMANN_JSON_CLASSES(extern, nlohmann::ordered_map)
