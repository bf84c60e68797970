// Installed HTML pages (error, progress, login ...) loaded once and rendered
// per request. Values are HTML-escaped; the templates never emit raw data.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "project/response_writer.h"
#include "util/errors.h"
#include "util/io.h"
#include "util/value.h"

namespace halyard::project {

// A compiled template: writes itself with data into a writer.
class executableTemplate {
 public:
  virtual ~executableTemplate() = default;
  [[nodiscard]] virtual Status Execute(io::Writer& w, const Value& data) const = 0;
};

// A loaded page. Copies share the compiled template; safe for concurrent use.
// Data is a Value: maps give names to sections and variables, lists repeat
// sections, nil and false leave sections out.
class Template {
 public:
  Template(std::string templatePath, std::string contentType, std::shared_ptr<const executableTemplate> tmpl)
      : templatePath_(std::move(templatePath)), contentType_(std::move(contentType)), tmpl_(std::move(tmpl)) {}

  // Sets Content-Type, writes the status, then the page. A failure while
  // writing the page (the status may be out already) is logged, not returned.
  void Render(ResponseWriter& w, int statusCode, const Value& data) const;
  // Writes the page into w and returns the failure.
  [[nodiscard]] Status RenderToWriter(io::Writer& w, const Value& data) const;

  const std::string& TemplatePath() const { return templatePath_; }
  const std::string& ContentType() const { return contentType_; }

 private:
  std::string templatePath_;
  std::string contentType_;
  std::shared_ptr<const executableTemplate> tmpl_;
};

// Reads Path(templatePath) and compiles it as an HTML template with content
// type "text/html;charset=utf-8". Fails with the read error ("open <path>:
// ...") or the parser's error.
[[nodiscard]] Result<Template> LoadHTMLTemplate(std::string_view templatePath);

}  // namespace halyard::project
