// Where the installation lives, which edition is running and the version
// texts. Every installed template, asset and script is found through Path.
#pragma once

#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::project {

// The release version, "2026.03.0"; fixed when the program is built.
const std::string& Version();
// "v<version>-<commits since the tag>-g<commit>"; fixed when built.
const std::string& Build();

// "Orvane Halyard v<version>", with " [Engine Edition]" when the edition
// found at start was the engine; computed once.
const std::string& ServerFullDisplayName();

// Whether the running program is the engine edition.
bool EngineEdition();
// Sets the edition from KELBROOK_HALYARD_EDITION: the engine exactly when it
// holds "engine". Runs once when the package starts.
void InferEdition();
// Called early by the server's entry point.
void SetEditionOnPremises();
// Called by the engine runner's entry point.
void SetEditionEngine();

// "HALYARD" outside the engine edition, empty in it.
std::string GetProductString();

// The installation root: $HALYARD when set, otherwise two levels above the
// running executable. Determined on first use; when neither can be found the
// process ends through the default logger's fatal path.
const std::string& ProjectRoot();

// relativePath joined to the root and cleaned; an absolute path unchanged.
// A path that climbs ("../x") may lead out of the root.
std::string Path(std::string_view relativePath);

// The path of the running executable, from /proc/self/exe.
[[nodiscard]] Result<std::string> ExecutablePath();

// The root rule on its inputs: halyardEnv when non-empty, otherwise the
// parent of the directory holding the executable, otherwise exe's error.
[[nodiscard]] Result<std::string> ResolveProjectRoot(std::string_view halyardEnv, const Result<std::string>& exe);

}  // namespace halyard::project
