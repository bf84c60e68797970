// scrivel: our publishing-system command line, as the server and its driver
// call it.
//   scrivel -V | --version   the version
//   scrivel inspect          {"config":{"project":{...}}} from _scrivel.yml
//   scrivel render [FILE]    each .kvd document (markdown with front matter,
//                            {r} and {python} cells) to HTML through pandoc,
//                            into the project's output-dir or beside itself
// Cells of one language share one process per document, so later cells see
// what earlier ones defined. Exit status 0 on success, 1 on any failure.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include <yaml-cpp/yaml.h>

#include "util/capture.h"
#include "util/exit_status.h"
#include "util/file_info.h"

// Turns documents with code cells into HTML in three stages: evaluate cuts a document into text
// and cells, runCells executes the cells in one process per language, and renderOne pipes the
// reassembled markdown into pandoc. The project file is read by loadProject for both inspect and
// render. Errors travel as a thrown failure up to main, which prints them and picks the exit
// status. Paths are relative to the current folder, where the project file is looked up too.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using halyard::Result;
using halyard::Status;

constexpr const char* kVersion = "1.4.557";
constexpr const char* kConfig = "_scrivel.yml";

// Not derived from std::exception, so main needs its own handler for it. The message carries no
// "ERROR: " prefix; main adds that.
struct failure {
  std::string message;
};

// Empty members mean the setting is absent: HTML then goes beside its source, and documents are
// searched for.
struct project {
  std::string outputDir;
  std::vector<std::string> render;
};

// A missing or empty file, or one without a project entry, gives an empty project. Broken YAML or
// a wrong type at the two outer levels throws, while an output-dir that is no scalar or a render
// that is no sequence is ignored.
project loadProject() {
  project p;
  // symlink_status does not follow links, so a dangling link counts as present and ends in a load
  // error instead of passing for a missing file.
  if (!fs::exists(fs::symlink_status(kConfig))) return p;
  YAML::Node doc;
  try {
    doc = YAML::LoadFile(kConfig);
  } catch (const YAML::Exception& e) {
    throw failure{std::string(kConfig) + ": " + e.what()};
  }
  if (!doc || doc.IsNull()) return p;
  if (!doc.IsMap()) throw failure{std::string(kConfig) + ": the top level is not a mapping"};
  YAML::Node proj = doc["project"];
  if (!proj || proj.IsNull()) return p;
  if (!proj.IsMap()) throw failure{std::string(kConfig) + ": project is not a mapping"};
  if (YAML::Node out = proj["output-dir"]; out && out.IsScalar()) p.outputDir = out.Scalar();
  if (YAML::Node render = proj["render"]; render && render.IsSequence()) {
    for (const auto& r : render) p.render.push_back(r.Scalar());
  }
  return p;
}

int inspect() {
  project p = loadProject();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!p.outputDir.empty()) out["output-dir"] = p.outputDir;
  // Written even when empty, as [], whereas output-dir is left out; a reader can count on render
  // being there. No search for documents happens here.
  out["render"] = p.render;
  std::cout << nlohmann::ordered_json{{"config", {{"project", out}}}}.dump() << "\n";
  return 0;
}

// A render list is taken as written, with its order and duplicates. Otherwise the folder tree is
// walked.
std::vector<std::string> documents(const project& p) {
  if (!p.render.empty()) return p.render;
  std::vector<std::string> found;
  // Normalised to compare equal to the walk's relative paths: "./out" becomes "out".
  const fs::path skip = p.outputDir.empty() ? fs::path() : fs::path(p.outputDir).lexically_normal();
  for (auto it = fs::recursive_directory_iterator("."); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = it->path().lexically_relative(".");
    const std::string name = it->path().filename().string();
    if (it->is_directory()) {
      // Stops the descent into folders such as ".git" or "_site" and into the output folder; the
      // folder's own entry has already been visited.
      if (name.starts_with('.') || name.starts_with('_') || rel == skip) it.disable_recursion_pending();
      continue;
    }
    if (it->path().extension() == ".kvd") found.push_back(rel.string());
  }
  // Directory iteration has no specified order; sorting makes the order of rendering repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Runs argv with input on its standard input; returns its standard output.
std::string run(const std::vector<std::string>& argv, const std::string& input, const std::string& what) {
  halyard::util::Command cmd;
  cmd.path = argv[0];
  cmd.args = argv;
  cmd.env = environment();
  halyard::util::SyncBuffer out, err;
  Status st = halyard::util::RunCaptured(cmd, input, {&out, &err, nullptr}, halyard::Duration());
  // The child's error output is passed on in both cases, after the run has ended, so warnings from
  // a successful run are seen too.
  if (!st) {
    std::cerr << err.String();
    throw failure{what + " failed: " + st.error().Message()};
  }
  std::cerr << err.String();
  return out.String();
}

// lang is "r" or "python". code excludes the fence lines, and each of its lines ends in a newline.
struct cell {
  std::string lang;
  std::string code;
};

// The cells' outputs, in the order of the cells of each language.
std::map<std::string, std::vector<std::string>> runCells(const std::vector<cell>& cells, const std::string& doc) {
  // The process number makes it unlikely that a cell prints this text itself.
  const std::string marker = "<<scrivel-cell-" + std::to_string(::getpid()) + ">>";
  std::map<std::string, std::string> scripts;
  std::map<std::string, size_t> counts;
  for (const cell& c : cells) {
    std::string& s = scripts[c.lang];
    // A marker goes before each cell but the first of its language, so n cells are parted by n - 1
    // markers.
    if (counts[c.lang]++ > 0) {
      s += c.lang == "r" ? "cat(\"\\n" + marker + "\\n\")\n" : "print(\"\\n" + marker + "\", flush=True)\n";
    }
    s += c.code;
  }
  std::map<std::string, std::vector<std::string>> outputs;
  // One language runs to its end before the next starts, "python" before "r" by the map's order,
  // wherever the cells stand in the document.
  for (const auto& [lang, script] : scripts) {
    std::vector<std::string> argv;
    if (lang == "r") {
      argv = {"R", "--no-echo", "--no-restore", "--no-save"};
    } else {
      const char* py = std::getenv("SCRIVEL_PYTHON");
      argv = {py != nullptr && *py != '\0' ? py : "python3", "-"};
    }
    std::string text = run(argv, script, doc + ": the " + lang + " cells");
    std::vector<std::string>& parts = outputs[lang];
    // The marker statement prints the leading newline itself, so output without a final newline
    // still splits. Cells printing "1\n" and "2\n" give "1\n" + sep + "2\n", which is cut back
    // into those two parts.
    const std::string sep = "\n" + marker + "\n";
    for (size_t start = 0;;) {
      size_t at = text.find(sep, start);
      parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) break;
      start = at + sep.size();
    }
    // A script that ends early with success leaves markers unprinted. Padding with empty strings
    // keeps evaluate's index in range.
    parts.resize(counts[lang]);
  }
  return outputs;
}

// Strips newlines but not spaces, so the indentation of the first output line survives.
std::string trimNewlines(std::string s) {
  while (!s.empty() && s.front() == '\n') s.erase(s.begin());
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The document with each cell followed by what it printed.
std::string evaluate(const std::string& text, const std::string& doc) {
  // Either literal text, with cell at -1, or an index into cells with text empty.
  struct piece {
    std::string text;
    int cell = -1;
  };
  std::vector<piece> pieces;
  std::vector<cell> cells;
  std::string plain;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
    pos = end == std::string::npos ? text.size() : end + 1;
    std::string lang;
    // The brace must close right after the name: "```{r, echo=FALSE}" does not match and stays
    // ordinary text.
    if (line.starts_with("```{r}")) lang = "r";
    if (line.starts_with("```{python}")) lang = "python";
    if (lang.empty()) {
      plain += line;
      continue;
    }
    std::string code;
    bool closed = false;
    while (pos < text.size()) {
      end = text.find('\n', pos);
      std::string l = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
      pos = end == std::string::npos ? text.size() : end + 1;
      if (l.starts_with("```")) {
        closed = true;
        break;
      }
      code += l;
    }
    if (!closed) throw failure{doc + ": a " + lang + " cell is not closed"};
    pieces.push_back({plain});
    plain.clear();
    // The index is taken before the push below, so it is the new cell's own position.
    pieces.push_back({"", static_cast<int>(cells.size())});
    cells.push_back({lang, code});
  }
  pieces.push_back({plain});
  auto outputs = runCells(cells, doc);
  std::map<std::string, size_t> next;
  std::string body;
  for (const piece& p : pieces) {
    if (p.cell < 0) {
      body += p.text;
      continue;
    }
    const cell& c = cells[static_cast<size_t>(p.cell)];
    // Outputs are grouped by language, so next counts through each group. Cells r, python, r take
    // outputs r[0], python[0] and r[1].
    std::string result = trimNewlines(outputs[c.lang][next[c.lang]++]);
    // The cell is written back with a plain "```r" or "```python" fence, which pandoc reads as an
    // ordinary code block. A cell that printed nothing gets no second block.
    body += "```" + c.lang + "\n" + c.code + "```\n";
    if (!result.empty()) body += "\n```\n" + result + "\n```\n";
  }
  return body;
}

void renderOne(const std::string& doc, const std::string& outputDir) {
  Result<std::string> text = halyard::util::ReadFile(doc);
  if (!text) throw failure{"cannot read " + text.error().Message()};
  const std::string body = evaluate(*text, doc);
  const fs::path stem = fs::path(doc).replace_extension();
  // The suffix is appended as text because the stem may hold a dot: "v1.2.kvd" becomes
  // "v1.2.html", where replacing the extension again would give "v1.html".
  const fs::path target = outputDir.empty() ? fs::path(stem.string() + ".html")
                                            : fs::path(outputDir) / (stem.string() + ".html");
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  run({"pandoc", "--standalone", "--from", "markdown", "--to", "html5", "--metadata",
       "pagetitle=" + stem.filename().string(), "--output", target.string()},
      body, "pandoc on " + doc);
  std::cerr << "Output created: " << target.string() << "\n";
}

// A file named on the command line replaces the project's list, but output-dir still applies. The
// first failure ends the run; pages already written stay.
int render(const std::vector<std::string>& args) {
  project p = loadProject();
  std::vector<std::string> docs = args.empty() ? documents(p) : args;
  if (docs.empty()) throw failure{"no documents to render"};
  for (const std::string& d : docs) renderOne(d, p.outputDir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 1 && (args[0] == "-V" || args[0] == "--version")) {
      std::cout << kVersion << "\n";
      return 0;
    }
    if (args.size() == 1 && args[0] == "inspect") return inspect();
    // At most one file is accepted; more arguments fall through to the usage text and status 1.
    if (!args.empty() && args.size() <= 2 && args[0] == "render") {
      return render(std::vector<std::string>(args.begin() + 1, args.end()));
    }
  } catch (const failure& f) {
    std::cerr << "ERROR: " << f.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: scrivel -V | inspect | render [file]\n";
  return 1;
}
