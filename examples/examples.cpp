/*
 * Turns a YAML manifest into Example values. List reads the file, walks its top-level sequence and
 * converts each entry through text and texts, which throw on a value of the wrong shape; the one
 * catch in List makes an error Result of it. Get searches a full List, so a damaged entry also
 * fails the lookup of the others. The store holds just the manifest's path and keeps nothing
 * between calls.
 */
#include "examples/examples.h"

#include <yaml-cpp/yaml.h>

#include "project/project.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"

namespace halyard::examples {

namespace {

// The manifest is ours, but a damaged one must fail the request, not the
// server: every conversion error becomes the parse error.
std::string text(const YAML::Node& n, const char* key) {
  const YAML::Node v = n[key];
  return v && !v.IsNull() ? v.as<std::string>() : std::string();
}

// A missing key or a null gives nullopt, while an explicit empty sequence, as in "files: []",
// gives a list that is present but empty.
std::optional<std::vector<std::string>> texts(const YAML::Node& n, const char* key) {
  const YAML::Node v = n[key];
  if (!v || v.IsNull()) return std::nullopt;
  return v.as<std::vector<std::string>>();
}

class fileStore final : public Store {
 public:
  explicit fileStore(std::string path) : path_(std::move(path)) {}

  Result<Example> Get(std::string_view name) const override {
    HY_TRY_ASSIGN(std::vector<Example> all, List());
    for (Example& e : all) {
      // The first of several entries with the same name wins. Moving it out is fine because all is
      // this call's own list.
      if (e.Name == name) return std::move(e);
    }
    return std::unexpected(Errorf("no example named %q", std::string(name)));
  }

  Result<std::vector<Example>> List() const override {
    HY_TRY_ASSIGN(std::string content, util::ReadFile(path_));
    const std::string dir = util::DirPath(path_);
    std::vector<Example> out;
    try {
      const YAML::Node doc = YAML::Load(content);
      // An empty manifest loads as a null node and means no examples; it must be caught before the
      // sequence check, which would refuse it.
      if (doc.IsNull()) return out;
      if (!doc.IsSequence()) return std::unexpected(Errorf("%s: the examples are not a sequence", path_));
      for (const YAML::Node& n : doc) {
        Example e;
        e.Name = text(n, "name");
        e.Type = text(n, "type");
        e.Title = text(n, "title");
        e.Description = text(n, "description");
        e.Thumbnail = text(n, "thumbnail");
        e.Files = texts(n, "files");
        e.Requirements = texts(n, "requirements");
        if (const YAML::Node links = n["links"]; links && !links.IsNull()) {
          std::vector<Link> list;
          for (const YAML::Node& l : links) list.push_back({text(l, "href"), text(l, "text")});
          e.Links = std::move(list);
        }
        e.Basedir = util::JoinPath(dir, e.Name);
        out.push_back(std::move(e));
      }
    } catch (const YAML::Exception& ex) {
      return std::unexpected(Errorf("%s: %s", path_, std::string(ex.what())));
    }
    return out;
  }

 private:
  std::string path_;
};

}  // namespace

std::shared_ptr<const Store> NewDefaultStore() { return NewFileStore(project::Path("examples/jumpstart.yml")); }

std::shared_ptr<const Store> NewFileStore(std::string manifestPath) {
  return std::make_shared<fileStore>(std::move(manifestPath));
}

}  // namespace halyard::examples
