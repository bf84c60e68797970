// GET /__api__/repo/account, /repo/branches and /repo/manifest-dirs: what a
// publisher learns of a repository before making git-backed content of it.
// The account hint answers at once; the two listings ask the remote in a
// task of their own that the client polls.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/router/invoker/invoker.h"
#include "gitbundles/bundler.h"
#include "tasks/manager.h"
#include "util/errors.h"

namespace halyard::api::repo {

// How long a manifest listing waits for its fetch; the fetch itself goes on.
inline constexpr std::chrono::hours kFetchTimeout{1};

// The directories of the paths ending in "manifest.json" ("." at the top),
// in byte order, one entry per matching path.
std::vector<std::string> ManifestDirs(const std::vector<std::string>& paths);

// Roles granted publish_apps; which configured credential a URL uses, or
// the one of its host to suggest. Never a password.
router::invoker::LayeredEndpointFactory NewAccountFactory();
// Publishers and administrators. The bundler brings the git executable,
// the git process factory, the store and the run-as owners.
router::invoker::LayeredEndpointFactory NewBranchesFactory(std::shared_ptr<::halyard::tasks::Manager> taskManager,
                                                           std::shared_ptr<const gitbundles::GitBundler> bundler);
router::invoker::LayeredEndpointFactory NewManifestDirsFactory(
    std::shared_ptr<::halyard::tasks::Manager> taskManager, std::shared_ptr<const gitbundles::GitBundler> bundler,
    Duration fetchTimeout);

}  // namespace halyard::api::repo
