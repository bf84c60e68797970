/*
 * Builds the results endpoints return, each starting from an empty ApiResult and filling only the
 * fields its reply needs.
 */
#include "api/api_result.h"

#include "util/filepath.h"

namespace halyard::api {

void ApiResult::AddHeader(std::string name, std::string value) {
  // A second value for the same name replaces the first.
  if (!Headers) Headers.emplace();
  (*Headers)[std::move(name)] = std::move(value);
}

ApiResult ErrorResult(Error err, int status) {
  ApiResult r;
  r.Err = std::move(err);
  r.Response = status;
  return r;
}

ApiResult JSONTextResult(std::string json) {
  ApiResult r;
  r.JsonText = std::move(json);
  return r;
}

ApiResult FileResult(std::string_view fullFilePath, std::string_view clientFileName) {
  std::string name = clientFileName.empty() ? util::BasePath(fullFilePath) : std::string(clientFileName);
  std::string escaped;
  for (char c : name) {
    // Without the backslash a quote in the name would end the quoted string early: a"b.txt is sent
    // as a\"b.txt.
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  ApiResult r;
  r.AddHeader("Content-Disposition", "attachment; filename=\"" + escaped + "\"");
  r.Response = 200;
  r.File = std::string(fullFilePath);
  return r;
}

}  // namespace halyard::api
