/*
 * Turns installed mustache pages into Template objects and renders them. LoadHTMLTemplate resolves
 * the path, reads and compiles the text and wraps the result; both render methods then go through
 * Execute, which converts the Value tree and passes the output on in chunks. The compiled page is
 * not modified after loading, which lets copies of a Template share it between threads.
 */
#include "project/template.h"

#include <cerrno>
#include <optional>

#include <kainjow/mustache.hpp>

#include "project/project.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::project {

namespace mustache = kainjow::mustache;

namespace {

constexpr std::string_view kHTMLContentType = "text/html;charset=utf-8";

// Copies the whole tree recursively into the engine's own type. Nil becomes false so that its
// section is left out. Kinds without a case of their own, such as numbers, become text, so 0
// arrives as "0" and not as false.
mustache::data toData(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Nil:
      return mustache::data(false);
    case Value::Kind::Bool:
      return mustache::data(v.AsBool());
    case Value::Kind::String:
    case Value::Kind::Bytes:
      return mustache::data(v.AsString());
    case Value::Kind::Error:
      return mustache::data(v.AsError().Message());
    case Value::Kind::List: {
      mustache::data list(mustache::data::type::list);
      for (const Value& item : v.AsList()) list.push_back(toData(item));
      return list;
    }
    case Value::Kind::Map: {
      mustache::data obj;
      for (const auto& [k, item] : v.AsMap()) obj.set(k, toData(item));
      return obj;
    }
    default:
      return mustache::data(v.String());
  }
}

class mustacheTemplate final : public executableTemplate {
 public:
  mustacheTemplate(std::string name, mustache::mustache compiled)
      : name_(std::move(name)), compiled_(std::move(compiled)) {}

  Status Execute(io::Writer& w, const Value& data) const override {
    // Rendering is not const in the engine (it records errors on the
    // object), so each execution works on its own copy of the parse tree.
    mustache::mustache tmpl = compiled_;
    std::optional<Error> writeErr;
    tmpl.render(toData(data), [&](const std::string& chunk) {
      // The callback has no way to stop the engine. After the first failure the remaining chunks
      // are dropped, so nothing follows a gap and the first error is the one returned.
      if (writeErr || chunk.empty()) return;
      io::IOResult r = w.Write(chunk);
      if (r.err) writeErr = *r.err;
    });
    // A write failure takes precedence over an error of the engine.
    if (writeErr) {
      return Unexpected(*writeErr);
    }
    if (!tmpl.is_valid()) {
      return Unexpected(Errorf("template: %s: %s", name_, tmpl.error_message()));
    }
    return Ok();
  }

 private:
  std::string name_;
  mustache::mustache compiled_;
};

}  // namespace

void Template::Render(ResponseWriter& w, int statusCode, const Value& data) const {
  // The header must come first, since it has no effect once the status is written.
  w.SetHeader("Content-Type", contentType_);
  w.WriteHeader(statusCode);
  if (auto st = tmpl_->Execute(w, data); !st) {
    zqlog::Errorf("Error while rendering template %s: %s", templatePath_, st.error());
  }
}

Status Template::RenderToWriter(io::Writer& w, const Value& data) const { return tmpl_->Execute(w, data); }

Result<Template> LoadHTMLTemplate(std::string_view templatePath) {
  std::string path = Path(templatePath);
  HY_TRY_ASSIGN(std::string text, util::ReadFile(path));
  mustache::mustache compiled(text);
  std::string name = util::BasePath(path);
  // A page that does not parse is refused here, so no Template holding it is ever built.
  if (!compiled.is_valid()) {
    return Unexpected(Errorf("template: %s: %s", name, compiled.error_message()));
  }
  auto exec = std::make_shared<const mustacheTemplate>(std::move(name), std::move(compiled));
  return Template(std::move(path), std::string(kHTMLContentType), std::move(exec));
}

}  // namespace halyard::project
