/*
 * Runs a Scrivel render in the current directory and hands its output on. RunProject first settles
 * where output will go: it asks 'scrivel inspect' for the project's output directory and, if none
 * is declared, rewrites the configuration from a backup and asks again. After a successful render
 * that is not in-place, it records the main output in .index, checks the output metadata and
 * copies the results if a target is configured. This order matters, because .index has to exist
 * before the copy and a metadata failure has to stop it. State passes between the steps through
 * the configuration files on disk as well as through projectDetails. Failures travel as Status or
 * Result values, and the first one ends the run.
 */
#include "scrivel-driver/project.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "scrivel-driver/children.h"
#include "scrivel-driver/outputmetadata/output_metadata.h"
#include "util/exit_status.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"

namespace halyard::scriveldriver {

namespace {

// These names are relative, so the working directory must already be the project directory when
// RunProject is called.
constexpr std::string_view kConfigFile = "_scrivel.yml";
constexpr std::string_view kBackupFile = "_scrivel.yml.orig";
constexpr std::string_view kAssignedOutput = "_output";

// An empty outputDir means that the project declares none; prepareProject and RunProject both
// branch on that.
struct projectDetails {
  std::string outputDir;
};

// Runs 'scrivel inspect' and walks config, then project, then output-dir in its JSON answer. An
// absent or null member at any level yields an empty outputDir and no error, while a member of the
// wrong type is an error.
Result<projectDetails> inspect(const Configuration& config) {
  ChildOutput out = RunOutput(config.ScrivelBinary, {"inspect"}, ErrorOutput::kDriver);
  if (!out.status) return Unexpected(Errorf("Error running 'scrivel inspect': %s", out.status.error()));
  // Exceptions are turned off, so bad input, empty output included, comes back as a discarded
  // value that must be tested before use.
  nlohmann::json j = nlohmann::json::parse(out.output, nullptr, false);
  if (j.is_discarded()) return Unexpected(Errorf("invalid character in 'scrivel inspect' output: %q", out.output));
  projectDetails d;
  // Only config.project.output-dir is read; a member of another type is an
  // unreadable answer, as a typed decoder would say.
  const nlohmann::json* node = &j;
  // The type check applies to the parent, but the message names the member being looked up: for
  // {"config":[]} the second round finds an array and reports "cannot unmarshal array into
  // project".
  for (const char* member : {"config", "project"}) {
    if (node->is_null()) return d;
    if (!node->is_object()) return Unexpected(Errorf("json: cannot unmarshal %s into %s", node->type_name(), member));
    auto it = node->find(member);
    if (it == node->end()) return d;
    node = &*it;
  }
  if (node->is_null()) return d;
  if (!node->is_object()) return Unexpected(Errorf("json: cannot unmarshal %s into project", node->type_name()));
  if (auto it = node->find("output-dir"); it != node->end() && !it->is_null()) {
    if (!it->is_string()) return Unexpected(Errorf("json: cannot unmarshal %s into output-dir", it->type_name()));
    d.outputDir = it->get<std::string>();
  }
  return d;
}

// The bit is a single type flag, so any overlap with the mode means that the flag is set.
bool isType(const util::FileInfo& fi, uint32_t bit) { return (fi.mode.bits() & bit) != 0; }

// Close errors are reported because a delayed write failure may surface only here; path serves
// just the message.
Status closeFd(int fd, const std::string& path) {
  if (::close(fd) != 0) return Unexpected(util::NewPathError("close", path, errno));
  return Ok();
}

// Creates or truncates path (0666 before the mask).
Result<int> createFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Unexpected(util::NewPathError("open", path, errno));
  return fd;
}

// A write may accept only part of the data, so the loop goes on from done: if 4 of 10 bytes are
// taken, the next call offers the remaining 6. Empty data succeeds without a write.
Status writeAll(int fd, const std::string& path, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // An interrupted call wrote nothing and is repeated; this test has to precede the general one,
    // which would return it as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(util::NewPathError("write", path, errno));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

// Leaves an empty file, which backupScrivelYAML uses to stand for "there was no configuration".
Status touchFile(const std::string& path) {
  HY_TRY_ASSIGN(int fd, createFile(path));
  return closeFd(fd, path);
}

// Writes data into a file created or truncated at path with mode; the
// first failure is returned, the file closed on every path.
Status writeWithMode(const std::string& path, mode_t mode, std::string_view data) {
  HY_TRY_ASSIGN(int fd, createFile(path));
  Status st = Ok();
  // The mode given to open is narrowed by the umask and ignored for a file that already exists, so
  // it is set explicitly on the descriptor.
  if (::fchmod(fd, mode) != 0) {
    st = Unexpected(util::NewPathError("chmod", path, errno));
  } else {
    st = writeAll(fd, path, data);
  }
  Status closed = closeFd(fd, path);
  if (!st) return st;
  return closed;
}

// Copies content and mode through a fixed buffer, replacing what target held. The caller supplies
// info, which is used only for the mode. Both descriptors are closed before any result is
// returned, and a copy error takes precedence over a close error.
Status copyFile(const std::string& source, const util::FileInfo& info, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Unexpected(util::NewPathError("open", source, errno));
  Result<int> out = createFile(target);
  if (!out) {
    ::close(in);
    return Unexpected(out.error());
  }
  Status st = Ok();
  if (::fchmod(*out, info.mode.SyscallMode()) != 0) st = Unexpected(util::NewPathError("chmod", target, errno));
  char buf[64 * 1024];
  while (st) {
    ssize_t n = ::read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = Unexpected(util::NewPathError("read", source, errno));
    // Ends the loop on end of file (0) and on the read error just stored in st; a failed write
    // ends it through the loop condition.
    if (n <= 0) break;
    st = writeAll(*out, target, std::string_view(buf, static_cast<size_t>(n)));
  }
  Status closedIn = closeFd(in, source);
  Status closedOut = closeFd(*out, target);
  if (!st) return st;
  if (!closedIn) return closedIn;
  return closedOut;
}

// Declared ahead because copyDir and copyDirEntries call each other to descend the tree.
Status copyDirEntries(const std::string& source, const std::string& target);

Status copyDir(const std::string& source, const util::FileInfo& info, const std::string& target) {
  // An existing target is accepted, so a copy merges into a tree that is already there. The chmod
  // below then applies the source's mode, free of the umask.
  if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) {
    return Unexpected(util::NewPathError("mkdir", target, errno));
  }
  if (::chmod(target.c_str(), info.mode.SyscallMode()) != 0) {
    return Unexpected(util::NewPathError("chmod", target, errno));
  }
  return copyDirEntries(source, target);
}

// Stops at the first entry that fails. Links, sockets and other special files are refused and not
// followed, so the copy can't pull in content from outside source.
Status copyDirEntries(const std::string& source, const std::string& target) {
  HY_TRY_ASSIGN(std::vector<util::FileInfo> entries, util::ReadDir(source));
  for (const util::FileInfo& e : entries) {
    std::string from = util::JoinPath(source, e.name);
    std::string to = util::JoinPath(target, e.name);
    if (e.IsDir()) {
      HY_TRY(copyDir(from, e, to));
    } else if (e.mode.IsRegular()) {
      HY_TRY(copyFile(from, e, to));
    } else {
      return Unexpected(
          Errorf("cannot handle file %s of type %s", from, util::FileMode(e.mode.bits() & util::FileMode::Type).String()));
    }
  }
  return Ok();
}

// The %#v form of a parsed document, for the debug log.
void describe(const YAML::Node& n, std::string& out) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      out += "map[interface {}]interface {}{";
      bool first = true;
      for (const auto& kv : n) {
        if (!first) out += ", ";
        first = false;
        describe(kv.first, out);
        out += ":";
        describe(kv.second, out);
      }
      out += "}";
      return;
    }
    case YAML::NodeType::Sequence: {
      out += "[]interface {}{";
      for (size_t i = 0; i < n.size(); ++i) {
        if (i > 0) out += ", ";
        describe(n[i], out);
      }
      out += "}";
      return;
    }
    case YAML::NodeType::Scalar: out += Sprintf("%q", n.Scalar()); return;
    default: out += "interface {}(nil)"; return;
  }
}

std::string describe(const YAML::Node& n) {
  std::string out;
  describe(n, out);
  return out;
}

// An existing backup is never replaced. The configuration is rewritten later, so a backup taken on
// a second run would hold the driver's own changes and not the starting point. Without a
// configuration an empty backup is made, so that the next step still has a file to read.
Status backupScrivelYAML() {
  std::string backup(kBackupFile), config(kConfigFile);
  Result<util::FileInfo> existing = util::Lstat(backup);
  if (existing) return Ok();
  if (!util::IsNotExist(existing.error())) return Unexpected(existing.error());
  Result<util::FileInfo> current = util::Lstat(config);
  if (current) return copyFile(config, *current, backup);
  if (util::IsNotExist(current.error())) return touchFile(backup);
  return Unexpected(current.error());
}

Result<YAML::Node> loadYAML(const std::string& path) {
  HY_TRY_ASSIGN(std::string text, util::ReadFile(path));
  // yaml-cpp reports bad syntax by throwing; it is turned into an error here because the callers
  // work with Result only.
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Unexpected(Errorf("cannot parse Scrivel YAML: %s", std::string(e.what())));
  }
}

// Edits doc in place. With outputDir "_output" and filenames {"a.md"}, an empty document becomes a
// project map with output-dir: _output and render: [a.md]. An empty outputDir removes the setting,
// whereas empty filenames leave an existing render list as it is.
Status updateProjectConfiguration(YAML::Node& doc, const std::string& outputDir,
                                  const std::vector<std::string>& filenames) {
  // An empty backup loads as a null node, which is treated like an empty map.
  if (!doc.IsDefined() || doc.IsNull()) doc = YAML::Node(YAML::NodeType::Map);
  if (!doc.IsMap()) return Unexpected(errors::New("unexpected top-level YAML structure: not a map"));
  if (!doc["project"]) doc["project"] = YAML::Node(YAML::NodeType::Map);
  // A yaml-cpp node is a handle to shared data, so changes made through project show up in doc.
  YAML::Node project = doc["project"];
  if (!project.IsMap()) return Unexpected(errors::New("unexpected YAML project structure: not a map"));
  if (!outputDir.empty()) {
    project["output-dir"] = outputDir;
  } else {
    project.remove("output-dir");
  }
  if (!filenames.empty()) {
    YAML::Node render(YAML::NodeType::Sequence);
    for (const std::string& f : filenames) render.push_back(f);
    project["render"] = render;
  }
  return Ok();
}

// Reads from the backup and writes the configuration, so repeated calls start from the same text
// and don't build on one another. The backup also supplies the permissions of the new file. The
// YAML is emitted afresh, so comments and layout of the source are not carried over.
Status configureProject(Logger& debug, const std::string& outputDir, const std::vector<std::string>& filenames) {
  debug.Printf("Creating YAML backup ...");
  HY_TRY(backupScrivelYAML());
  debug.Printf("Reading YAML backup ...");
  HY_TRY_ASSIGN(util::FileInfo backup, util::Stat(std::string(kBackupFile)));
  HY_TRY_ASSIGN(YAML::Node doc, loadYAML(std::string(kBackupFile)));
  debug.Printf("Loaded YAML: %s", describe(doc));
  HY_TRY(updateProjectConfiguration(doc, outputDir, filenames));
  debug.Printf("Writing updated YAML ...");
  debug.Printf("Updated YAML: %s", describe(doc));
  YAML::Emitter emitter;
  emitter << doc;
  std::string text = emitter.c_str();
  text += "\n";
  return writeWithMode(std::string(kConfigFile), backup.mode.PermBits(), text);
}

// Leaves a project alone if it declares an output directory, or if it is rendered in-place without
// one. A project with no declared directory is given "_output". Without a project, a configuration
// is created that lists the files to render and, unless in-place, that same directory.
Result<projectDetails> prepareProject(Logger& debug, const Configuration& config) {
  Result<util::FileInfo> project = util::Lstat(std::string(kConfigFile));
  if (!project && !util::IsNotExist(project.error())) return Unexpected(project.error());
  if (project) {
    debug.Printf("Inspecting the project ...");
    HY_TRY_ASSIGN(projectDetails details, inspect(config));
    // In-place rendering and a declared output directory contradict each other, so the run stops
    // before anything is written.
    if (config.InPlace) {
      if (!details.outputDir.empty()) {
        return Unexpected(Errorf("cannot render in-place when the project has a declared output directory: %s",
                                 details.outputDir));
      }
      return details;
    }
    if (!details.outputDir.empty()) return details;
    debug.Printf("Configuring output directory ...");
    // No filenames are passed, which keeps the project's own render list.
    HY_TRY(configureProject(debug, std::string(kAssignedOutput), {}));
  } else {
    debug.Printf("Configuring output directory for non-project ...");
    HY_TRY(configureProject(debug, config.InPlace ? std::string() : std::string(kAssignedOutput), config.Filenames));
  }
  debug.Printf("Inspecting the project after output configuration ...");
  // The answer is asked for again, not assumed, so later steps use the directory that Scrivel
  // itself reports.
  return inspect(config);
}

// The render's outcome as an exit status: its own, 128 plus the signal, or
// -1 for a child that stopped.
Result<int> exitCodeFromError(const Status& outcome) {
  if (outcome) return 0;
  // The second value tells whether the child really ended; if not, there is no status to pass on
  // and an error is returned instead.
  auto [code, ended] = util::ExitCodeFromError(outcome);
  if (!ended) return Unexpected(Errorf("Unable to determine subcommand exit status: %s", outcome.error()));
  return code;
}

Status recordDefaultTarget(Logger& logger, const std::string& outputDir, const std::vector<std::string>& filenames) {
  // The target is chosen before .index is created, so the file made here can't become a candidate
  // itself. The name is written without a newline.
  HY_TRY_ASSIGN(std::string target, DetermineDefaultTarget(outputDir, filenames));
  logger.Printf("Recording default target: %s", target);
  std::string path = util::JoinPath(outputDir, ".index");
  HY_TRY_ASSIGN(int fd, createFile(path));
  Status st = writeAll(fd, path, target);
  Status closed = closeFd(fd, path);
  if (!st) return st;
  return closed;
}

// Go's filepath.Ext: from the last "." of the last element on.
std::string_view extension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') return {};
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

std::string_view withoutExtension(std::string_view name) { return name.substr(0, name.size() - extension(name).size()); }

}  // namespace

// Tries the rules from specific to general. Candidates keep the order of ReadDir, which settles
// what "first" means in the fallbacks.
Result<std::string> DetermineDefaultTarget(const std::string& outputDir, const std::vector<std::string>& filenames) {
  HY_TRY_ASSIGN(std::vector<util::FileInfo> entries, util::ReadDir(outputDir));
  std::vector<std::string> candidates;
  for (const util::FileInfo& e : entries) {
    if (e.mode.IsRegular()) candidates.push_back(e.name);
  }
  auto has = [&](std::string_view name) { return std::find(candidates.begin(), candidates.end(), name) != candidates.end(); };
  // One file's matches are exhausted before the next file is tried: for {"a.md", "b.md"} with
  // a.pdf and b.html present, the result is a.pdf. A match here also wins over index.html.
  for (const std::string& f : filenames) {
    std::string base(withoutExtension(f));
    if (has(base + ".html")) return base + ".html";
    for (const std::string& c : candidates) {
      if (withoutExtension(c) == base) return c;
    }
  }
  if (has("index.html")) return std::string("index.html");
  for (const std::string& c : candidates) {
    // The dot in the prefix matters: index.pdf qualifies, indexes.pdf does not.
    if (c.starts_with("index.")) return c;
  }
  for (const std::string& c : candidates) {
    if (extension(c) == ".html") return c;
  }
  if (!candidates.empty()) return candidates.front();
  return Unexpected(Errorf("cannot determine default target: %s", outputDir));
}

Status CopyOutput(const std::string& source, const std::string& target) {
  // Lstat does not follow links, so a target that is a link to a directory is refused instead of
  // being written through.
  HY_TRY_ASSIGN(util::FileInfo info, util::Lstat(target));
  if (!info.IsDir() || isType(info, util::FileMode::Symlink)) {
    return Unexpected(Errorf("output %s: not a directory", target));
  }
  return copyDirEntries(source, target);
}

Status RunProject(Logger& logger, Logger& debug, const Configuration& config) {
  HY_TRY_ASSIGN(projectDetails details, prepareProject(debug, config));
  if (!config.InPlace && details.outputDir.empty()) {
    return Unexpected(errors::New("Project does not have an 'config.project.output-dir'"));
  }
  logger.Printf("Running 'scrivel render'");
  std::vector<std::string> args{"render"};
  args.insert(args.end(), config.Filenames.begin(), config.Filenames.end());
  HY_TRY_ASSIGN(int code, exitCodeFromError(RunForeground(config.ScrivelBinary, args)));
  // A nonzero status keeps its number in the error type, so the caller can tell a failed render
  // from a driver error.
  if (code != 0) return Unexpected(NewExitCodeError(code));
  // There is no separate output directory in this mode, so the index, metadata check and copy are
  // skipped.
  if (config.InPlace) {
    logger.Printf("Rendered in-place; results are in the current working directory");
    return Ok();
  }
  HY_TRY(recordDefaultTarget(logger, details.outputDir, config.Filenames));
  HY_TRY_ASSIGN(outputmetadata::Found metadata, outputmetadata::NewOutputMetadata(details.outputDir));
  // Metadata is optional: without the file the run goes on, but a file that can't be read or
  // doesn't validate ends it before the target is touched.
  if (metadata.found) {
    auto log = [&logger](std::string_view line) { logger.Line(line); };
    HY_TRY(outputmetadata::Validate(log, details.outputDir, metadata.metadata));
  }
  if (!config.OutputDir.empty()) {
    logger.Printf("Copying results from %s to %s", details.outputDir, config.OutputDir);
    return CopyOutput(details.outputDir, config.OutputDir);
  }
  logger.Printf("Rendered without target output directory; results are in %s", details.outputDir);
  return Ok();
}

}  // namespace halyard::scriveldriver
