/*
 * The edition lives in one flag that is filled from the environment during static initialization
 * and can be overwritten later by the two setters. The display name uses a copy latched at that
 * first reading, so a setter changes GetProductString but not the name. Path sends relative names
 * through ProjectRoot, which resolves the root once and keeps it; a later change to HALYARD has no
 * effect.
 */
#include "project/project.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::project {

namespace {

// Constant-initialized, so it already exists when packageStarted runs InferEdition during static
// initialization.
std::atomic<bool> engineEdition{false};

bool editionFromEnvironment() {
  const char* v = std::getenv("KELBROOK_HALYARD_EDITION");
  return v != nullptr && std::strcmp(v, "engine") == 0;
}

// The edition seen when the package started; the display name keeps it even
// after the entry point changes the flag.
bool startEdition() {
  static const bool engine = [] {
    InferEdition();
    return EngineEdition();
  }();
  return engine;
}

// Forces the edition to be read while the process starts, before any entry
// point changes the environment or the flag.
[[maybe_unused]] const bool packageStarted = startEdition();

}  // namespace

const std::string& Version() {
  static const std::string v = HALYARD_VERSION_TEXT;
  return v;
}

const std::string& Build() {
  static const std::string b = HALYARD_BUILD_TEXT;
  return b;
}

const std::string& ServerFullDisplayName() {
  static const std::string name =
      "Orvane Halyard v" + Version() + (startEdition() ? " [Engine Edition]" : "");
  return name;
}

bool EngineEdition() { return engineEdition.load(std::memory_order_relaxed); }

void InferEdition() { engineEdition.store(editionFromEnvironment(), std::memory_order_relaxed); }

void SetEditionOnPremises() { engineEdition.store(false, std::memory_order_relaxed); }

void SetEditionEngine() { engineEdition.store(true, std::memory_order_relaxed); }

std::string GetProductString() { return EngineEdition() ? std::string() : std::string("HALYARD"); }

Result<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      return Unexpected(util::NewPathError("readlink", "/proc/self/exe", errno));
    }
    // readlink cuts a long path silently and adds no terminator, so a completely filled buffer may
    // hold only part of it. A result of exactly 4096 bytes is therefore read again with 8192.
    if (static_cast<size_t>(n) < buf.size()) {
      return std::string(buf.data(), static_cast<size_t>(n));
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> ResolveProjectRoot(std::string_view halyardEnv, const Result<std::string>& exe) {
  if (!halyardEnv.empty()) {
    return std::string(halyardEnv);
  }
  if (!exe) {
    return Unexpected(exe.error());
  }
  // The first step drops the file name, the second its directory: "/opt/d/bin/halyard" becomes
  // "/opt/d/bin", then "/opt/d".
  return util::DirPath(util::DirPath(*exe));
}

const std::string& ProjectRoot() {
  static const std::string root = [] {
    const char* env = std::getenv("HALYARD");
    // The executable is looked up even when HALYARD is set, but its error counts only when the
    // variable is unset or empty.
    auto r = ResolveProjectRoot(env ? env : "", ExecutablePath());
    if (!r) zqlog::DefaultLogger()->Fatalf("Error: Unable to determine the project root: %s", r.error());
    return *r;
  }();
  return root;
}

std::string Path(std::string_view relativePath) {
  if (relativePath.starts_with('/')) {
    return std::string(relativePath);
  }
  return util::JoinPath(ProjectRoot(), relativePath);
}

}  // namespace halyard::project
