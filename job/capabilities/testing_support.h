// Test fixtures of the capability helpers: a job log that keeps its lines,
// a configuration whose directories live under a private root, and what the
// tests that run sandboxed Python content share.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "cruntime/environment.h"
#include "cruntime/environments.h"
#include "job/capabilities/directories.h"
#include "keysmith/crypt/crypter.h"
#include "keysmith/crypt/key.h"
#include "python/hold.h"
#include "r/hold.h"
#include "scrivel/hold.h"
#include "tensorflow/hold.h"
#include "util/fmt.h"
#include "versioning/version.h"

namespace halyard::job::capabilities::testing {

// Stores each message as the level word, ": " and the formatted text, in the order the calls
// obtain the lock. The mutex guards lines_, so code under test may log from several threads.
class LinesLogger final : public CapabilitiesLogger {
 public:
  void Logv(zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(zqlog::LevelWord(level)) + ": " + VSprintf(format, args));
  }
  // Drops the context and leaves the locking to Logv; taking mu_ here as well would deadlock,
  // because std::mutex is not recursive.
  void LogvCtx(const Context&, zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    Logv(level, format, args);
  }
  // Returns a copy made under the lock, so the caller can go through it while other threads keep
  // logging.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Mutable so that the const Lines can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Runner settings with fixed data-directory answers.
class FixedRunnerConfig final : public runners::Config {
 public:
  // The three strings are handed back unchanged by the data-directory getters, so a test chooses
  // the combination it needs, including empty ones.
  FixedRunnerConfig(std::string dataDir, std::string nfsHost, std::string claim)
      : dataDir_(std::move(dataDir)), nfsHost_(std::move(nfsHost)), claim_(std::move(claim)) {}
  std::string Cluster() const override { return "Kubernetes"; }
  std::string GetDataDir() const override { return dataDir_; }
  std::string GetDataDirNFSHost() const override { return nfsHost_; }
  std::string GetDataDirPVCName() const override { return claim_; }
  // The interactive and rendered answers share the key "team" but differ in value, which shows a
  // test which of the two was asked for.
  std::map<std::string, std::string> InteractiveContentAnnotations() const override { return {{"team", "a"}}; }
  std::map<std::string, std::string> RenderedContentAnnotations() const override { return {{"team", "r"}}; }

 private:
  std::string dataDir_, nfsHost_, claim_;
};

// A configuration with the data directory, temporary directory and mount
// points under root, published as the current one.
inline std::shared_ptr<config::Configuration> NewRootedConfiguration(const std::filesystem::path& root) {
  // Builds the paths as plain strings first and touches the disk only in the loop at the end. With
  // root "/t" the jobs directory is "/t/data/jobs", the workspaces directory
  // "/t/tmp/halyard-workspaces" and the app mount point "/t/mnt/app".
  auto c = std::make_shared<config::Configuration>();
  const std::string data = (root / "data").string();
  const std::string mnt = (root / "mnt").string();
  c->Server.DataDir = data;
  c->Server.TempDir = (root / "tmp").string();
  c->Server.jobsDir = data + "/jobs";
  // Derived from TempDir, which therefore has to be assigned before this line.
  c->Server.workspacesDir = c->Server.TempDir + "/halyard-workspaces";
  c->Server.stowawayCacheDir = data + "/stowaway";
  c->Server.rLibraryDir = data + "/R";
  c->Server.pyEnvironmentCacheDir = data + "/python-environments";
  c->Server.lockboxCacheDir = data + "/lockbox";
  c->SQLite.Dir = data + "/db";
  c->Applications.appsDir = data + "/apps";
  c->Applications.bookmarksDir = data + "/bookmarks";
  c->Applications.outputDir = data + "/reports";
  c->Mount.BaseDir = mnt;
  c->Mount.appDir = mnt + "/app";
  c->Mount.bookmarksDir = mnt + "/bookmarks";
  c->Mount.outputDir = mnt + "/report";
  c->Mount.rLibraryDir = mnt + "/R";
  c->Mount.stowawayCacheDir = mnt + "/stowaway";
  c->Mount.lockboxCacheDir = mnt + "/lockbox";
  c->Mount.emptyDir = mnt + "/empty";
  c->Mount.tempDir = mnt + "/tmp";
  c->Mount.pyEnvironmentCacheDir = mnt + "/python-environments";
  c->Mount.jobDir = mnt + "/job";
  c->Mount.appDataDir = mnt + "/app-data";
  // Only these directories are made. Others, such as the apps, bookmarks and reports directories
  // and the individual mount points, exist as paths alone, and a test that needs one creates it.
  // Directories that are already there are accepted; a failure throws.
  for (const std::string& d : {data, mnt, c->Server.TempDir, c->Server.jobsDir, c->Server.pyEnvironmentCacheDir,
                               c->Server.stowawayCacheDir, c->Server.rLibraryDir}) {
    std::filesystem::create_directories(d);
  }
  return c;
}

// NewRootedConfiguration for jobs run under the sandbox as nobody/nogroup
// with the helpers of installRoot: the root open to that account, every
// mount point made, the store under root/sqlite, a session payload key and
// a fresh crypter. Not published.
inline std::shared_ptr<config::Configuration> NewSandboxedConfiguration(const std::filesystem::path& root,
                                                                       const std::string& installRoot) {
  auto c = NewRootedConfiguration(root);
  // To reach a file, an account needs search permission on every directory above it, and a private
  // root usually denies that to others. Mode 0755 lets the sandboxed account enter and list these
  // three directories without being able to write to them. They exist by now because
  // NewRootedConfiguration made them.
  for (const std::string& d : {root.string(), (root / "data").string(), (root / "tmp").string()}) {
    ::chmod(d.c_str(), 0755);
  }
  for (const std::string& d : {c->Mount.appDir, c->Mount.jobDir, c->Mount.tempDir, c->Mount.emptyDir,
                               c->Mount.stowawayCacheDir, c->Mount.rLibraryDir, c->Mount.pyEnvironmentCacheDir,
                               c->Mount.bookmarksDir}) {
    std::filesystem::create_directories(d);
  }
  // Replaces the "data/db" path set by NewRootedConfiguration, which keeps the store outside the
  // data directory.
  c->SQLite.Dir = (root / "sqlite").string();
  std::filesystem::create_directories(c->SQLite.Dir);
  c->Server.NodeName = "node-a";
  c->Server.Address = "https://halyard.example.org/";
  c->Applications.RunAs = "nobody";
  c->Applications.SharedRunAsUnixGroup = "nogroup";
  c->Applications.DefaultAPIKeyEnv = true;
  c->Launcher.HalyardDir = installRoot;
  c->Launcher.HalyardExtDir = "ext";
  // The payload key is the same in every configuration made here, whereas the crypter gets a new
  // key on each call, so a value sealed through one configuration's crypter does not open through
  // another's.
  c->SetSessionPayloadKey(std::string(32, 'k'));
  c->SetCrypter(keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false));
  return c;
}

// One "Local" environment holding only /usr/bin/python3 at pyVersion.
inline std::shared_ptr<cruntime::Environments> LocalPythonEnvironments(const std::string& pyVersion) {
  // The results here and on the next line are dereferenced unchecked, so pyVersion must be text
  // that ParseVersion accepts, such as "3.11.4".
  auto py = *python::NewHoldPy("exact");
  py->Add({versioning::NewInstallation("/usr/bin/python3", *versioning::ParseVersion(pyVersion))});
  // The R, Scrivel and TensorFlow holds are the disabled ones, so this environment can serve
  // Python content only.
  auto local = cruntime::NewEnvironment("Local", "Local", "Local", "", r::DisabledHoldR(), py,
                                        scrivel::DisabledHoldScrivel(), tensorflow::DisabledHoldTensorFlow(), "", {},
                                        cruntime::EnvMatchingType{"exact"});
  return cruntime::NewEnvironments(cruntime::NewMemoryEnvironmentProvider({local}));
}

}  // namespace halyard::job::capabilities::testing
