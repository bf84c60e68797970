#include "examples/cmd/examplegen/generate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "examples/validate.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/text_template.h"

namespace halyard::examplegen {
namespace {

// Blocks are separated by one empty line when every part is present.
constexpr std::string_view kReadmeText =
    "# {{.Title}}\n"
    "{{if .Description}}\n## About this example\n\n{{.Description}}{{end}}\n"
    "{{if .Links}}\n## Learn more\n{{range .Links}}\n* [{{.Text}}]({{.HRef}}){{end}}{{end}}\n"
    "{{if .Requirements}}\n## Requirements\n{{range .Requirements}}\n* {{.}}{{end}}{{end}}\n"
    "\n<!-- NOTE: this file is generated -->\n";

// Parsed once; the text is ours, so a failure is a programming error.
const util::TextTemplate& readmeTemplate() {
  static const util::TextTemplate t = [] {
    auto parsed = util::TextTemplate::Parse("readme", kReadmeText);
    if (!parsed) throw std::logic_error(parsed.error().Message());
    return *parsed;
  }();
  return t;
}

Value exampleValue(const examples::Example& e) {
  ValueList links;
  for (const examples::Link& l : e.Links.value_or(std::vector<examples::Link>{})) {
    links.push_back(ValueMap{{"HRef", l.HRef}, {"Text", l.Text}});
  }
  ValueList requirements;
  for (const std::string& r : e.Requirements.value_or(std::vector<std::string>{})) requirements.push_back(r);
  return ValueMap{{"Name", e.Name},
                  {"Title", e.Title},
                  {"Description", e.Description},
                  {"Links", std::move(links)},
                  {"Requirements", std::move(requirements)}};
}

Status writeReadme(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Unexpected(Errorf("open %s: %s", path, std::strerror(errno)));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return Unexpected(Errorf("write %s: %s", path, std::strerror(err)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Unexpected(Errorf("close %s: %s", path, std::strerror(errno)));
  return {};
}

}  // namespace

Result<std::string> generateReadme(const examples::Example& example) {
  std::ostringstream out;
  Status st = readmeTemplate().Execute(out, exampleValue(example));
  if (!st) return Unexpected(st.error());
  return out.str();
}

Status process(const std::string& manifestPath) {
  auto listed = examples::NewFileStore(manifestPath)->List();
  if (!listed) return Unexpected(Errorf("failed to list examples: %w", listed.error()));
  for (const examples::Example& e : *listed) {
    if (Status st = examples::Validate(e); !st) return Unexpected(Errorf("invalid example: %w", st.error()));
    auto text = generateReadme(e);
    if (!text) return Unexpected(Errorf("failed to generate readme: %w", text.error()));
    if (text->empty()) return Unexpected(Errorf("generated content is empty; aborting"));
    if (Status st = writeReadme(util::JoinPath(e.Basedir, "README.md"), *text); !st) {
      return Unexpected(Errorf("failed to write file: %w", st.error()));
    }
  }
  return {};
}

}  // namespace halyard::examplegen
