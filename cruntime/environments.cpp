/*
 * Builds environments by probing the host, reading cluster definition files or loading database
 * rows, and puts them behind one lookup interface. ConfigureEnvironments drives this: it first
 * syncs the config file into the store when a path is set, then chooses a memory provider for host
 * execution or a database provider for Kubernetes. On the database path, cluster definitions may
 * first seed an empty table, and lookups then read that table. Cluster files and rows both end in
 * buildEnvironment, so the same enabled flags and matching rules apply to both. Failures travel
 * upwards as Result values.
 */
#include "cruntime/environments.h"

#include <map>

#include "config/configuration.h"
#include "cruntime/environment_reconciler.h"
#include "cruntime/permissions/permissions.h"
#include "project/project.h"
#include "python/discovery.h"
#include "python/hold.h"
#include "r/discovery.h"
#include "r/hold.h"
#include "scrivel/discovery.h"
#include "scrivel/hold.h"
#include "store/environments.h"
#include "store/errors.h"
#include "tensorflow/discovery.h"
#include "tensorflow/hold.h"
#include "util/file_info.h"
#include "util/fmt.h"

namespace halyard::cruntime {

namespace {

// A thin front that passes lookups to its provider unchanged, errors included. The provider must
// not be null, because it is dereferenced without a check.
class environments final : public Environments {
 public:
  explicit environments(std::shared_ptr<EnvironmentProvider> provider) : provider_(std::move(provider)) {}
  Result<std::vector<EnvironmentPtr>> All() const override { return provider_->All(); }
  Result<EnvironmentPtr> Get(const std::string& identifier) const override { return provider_->Get(identifier); }
  const EnvironmentProvider& Provider() const override { return *provider_; }

 private:
  std::shared_ptr<EnvironmentProvider> provider_;
};

// Serves a list that is fixed at construction, since envs_ is const. All returns a copy of the
// vector, but its pointers still lead to the same environment objects.
class memoryEnvironmentProvider final : public EnvironmentProvider {
 public:
  explicit memoryEnvironmentProvider(std::vector<EnvironmentPtr> envs) : envs_(std::move(envs)) {}
  Result<std::vector<EnvironmentPtr>> All() const override { return envs_; }
  // Ignores both arguments and reports an empty list as success, whereas the database provider
  // turns an empty outcome into a permission error.
  Result<std::vector<CompatibleEnvironment>> FilterByOwnerPermissions(const std::vector<CompatibleEnvironment>&,
                                                                      const store::UserRecord&) const override {
    return std::vector<CompatibleEnvironment>{};
  }
  // Scans in list order with an exact, case-sensitive comparison, so the first of two equal
  // identifiers wins. A miss gives a null pointer without an error, the same convention the
  // database provider follows.
  Result<EnvironmentPtr> Get(const std::string& identifier) const override {
    for (const EnvironmentPtr& e : envs_) {
      if (e->Identifier() == identifier) return e;
    }
    return EnvironmentPtr{};
  }

 private:
  const std::vector<EnvironmentPtr> envs_;
};

// A holder for one runtime of a definition or record, or the disabled one.
template <class Make>
Result<InstallationsPtr> holderFor(bool enabled, InstallationsPtr disabled, Make make,
                                   const std::vector<versioning::InstallationPtr>& ins) {
  // Installations listed for a disabled runtime are dropped without an error. As make has not run
  // yet, the matching name of a disabled runtime is not looked at either.
  if (!enabled) return disabled;
  auto holder = make();
  if (!holder) return Unexpected(holder.error());
  // Converts the runtime's own holder type to the common pointer type. Both pointers share one
  // object, so Add fills the holder that goes into the environment.
  InstallationsPtr h = *holder;
  h->Add(ins);
  return h;
}

// The order of the members matters: readClusterFile fills this struct by position, and as all four
// have the same type, a reordering would still compile but mix up the runtimes.
struct runtimeLists {
  std::vector<versioning::InstallationPtr> r, python, scrivel, tensorflow;
};

// Last step shared by cluster files and database rows. The holders are made one after the other,
// and the first failure ends the build with its error.
Result<EnvironmentPtr> buildEnvironment(const DBProviderSettings& s, const runtimeLists& lists, std::string identifier,
                                        std::string cluster, std::string name, std::string supervisor,
                                        std::vector<store::VolumeRecord> volumes, EnvMatchingType matching) {
  HY_TRY_ASSIGN(InstallationsPtr r,
                holderFor(s.rEnabled, r::DisabledHoldR(), [&] { return r::NewHoldR(s.rMatching); }, lists.r));
  HY_TRY_ASSIGN(InstallationsPtr py, holderFor(s.pyEnabled, python::DisabledHoldPy(),
                                               [&] { return python::NewHoldPy(s.pyMatching); }, lists.python));
  HY_TRY_ASSIGN(InstallationsPtr sc,
                holderFor(s.scrivelEnabled, scrivel::DisabledHoldScrivel(),
                          [&] { return scrivel::NewHoldScrivel(s.scrivelMatching); }, lists.scrivel));
  // The TensorFlow factory takes no matching name and returns a plain pointer, so the lambda wraps
  // it in a Result to fit what holderFor checks and unwraps.
  HY_TRY_ASSIGN(
      InstallationsPtr tf,
      holderFor(s.tfEnabled, tensorflow::DisabledHoldTensorFlow(),
                [] { return Result<std::shared_ptr<tensorflow::HoldTensorFlow>>(tensorflow::NewHoldTensorFlow()); },
                lists.tensorflow));
  // Has to be worked out before the call below, which moves name away. Function arguments have no
  // fixed evaluation order, so a conversion inside the call could read an emptied string. For
  // example, team/r-base:4.3 gives team_r-base__4.3.
  const std::string cache = ImageNameToCacheName(name);
  return NewEnvironment(std::move(identifier), std::move(cluster), std::move(name), cache, r, py, sc, tf,
                        std::move(supervisor), std::move(volumes), std::move(matching));
}

// Keeps the order of the records and stops at the first version text that does not parse, so one
// bad installation fails the whole list.
Result<std::vector<versioning::InstallationPtr>> installationsFromRecords(
    const std::vector<store::InstallationRecord>& recs) {
  std::vector<versioning::InstallationPtr> out;
  for (const auto& rec : recs) {
    HY_TRY_ASSIGN(auto v, versioning::ParseVersion(rec.Version));
    out.push_back(versioning::NewInstallation(rec.Path, v));
  }
  return out;
}

// Queries the store on each lookup and caches nothing, so changes to the table show up in the next
// call. The settings are a copy made at construction, so later changes to the configuration do not
// reach this provider.
class dbEnvironmentProvider final : public EnvironmentProvider {
 public:
  dbEnvironmentProvider(std::shared_ptr<store::Store> cstore, DBProviderSettings settings)
      : cstore_(std::move(cstore)), settings_(std::move(settings)) {}

  Result<std::vector<EnvironmentPtr>> All() const override {
    auto recs = store::GetAllEnvironments(*cstore_, true);
    if (!recs) return Unexpected(Errorf("failed to fetch all environments: %w", recs.error()));
    std::vector<EnvironmentPtr> out;
    // The listing is all or nothing: one record that cannot be converted fails the call, and its
    // name goes into the message.
    for (const auto& rec : *recs) {
      auto env = environmentFromRecord(rec, settings_);
      if (!env) return Unexpected(Errorf("failed to configure environment (%s): %w", rec.Name, env.error()));
      out.push_back(*env);
    }
    return out;
  }

  Result<std::vector<CompatibleEnvironment>> FilterByOwnerPermissions(
      const std::vector<CompatibleEnvironment>& compatible, const store::UserRecord& owner) const override {
    // The permission check works on records, so this map leads from a kept record back to the
    // caller's entry. It stores pointers into compatible, which must not change while the map is
    // in use.
    std::map<std::string, const CompatibleEnvironment*> byGuid;
    std::vector<store::EnvironmentRecord> records;
    for (const CompatibleEnvironment& c : compatible) {
      auto guid = store::GUIDFromString(c.Environment->Identifier());
      // Unlike Get, this does not fall back to the nil GUID: an identifier that is no GUID fails
      // the whole call.
      if (!guid) return Unexpected(guid.error());
      // The key is the parsed GUID turned back into text, not the raw identifier. The lookup below
      // formats its key the same way, so a different spelling of the same GUID in the identifier
      // does not matter.
      byGuid[guid->String()] = &c;
      records.push_back(environmentToRecord(*c.Environment));
    }
    HY_TRY_ASSIGN(auto kept, permissions::FilterEnvironmentsByUserPermission(*cstore_, records, owner));
    std::vector<CompatibleEnvironment> out;
    // at throws for an unknown key, so this relies on the filter returning only GUIDs that were
    // passed in. The result follows the order of the filter, not that of compatible.
    for (const auto& rec : kept) out.push_back(*byGuid.at(rec.Guid.String()));
    // An empty outcome is reported as denied permission, so a successful result holds at least one
    // entry.
    if (out.empty()) return Unexpected(permissions::ErrPermissionDeniedContentOwner);
    return out;
  }

  Result<EnvironmentPtr> Get(const std::string& identifier) const override {
    // An identifier that is no GUID is not rejected but looked up as the nil GUID.
    auto rec = store::GetEnvironmentByGuid(*cstore_, store::GUIDFromStringOrNil(identifier), true);
    if (!rec) {
      // Not found becomes a null pointer without an error, which lets callers tell a missing
      // environment from a failing store.
      if (errors::Is(rec.error(), store::ErrorNotFound)) return EnvironmentPtr{};
      return Unexpected(Errorf("failed to fetch environment (%s) from store: %w", identifier, rec.error()));
    }
    auto env = environmentFromRecord(*rec, settings_);
    if (!env) return Unexpected(Errorf("failed to configure environment (%s): %w", identifier, env.error()));
    return *env;
  }

 private:
  std::shared_ptr<store::Store> cstore_;
  const DBProviderSettings settings_;
};

// Used when no config file path is set, so that the reconciler in the result is not null and Watch
// can be called without a check.
class noOpReconciler final : public Reconciler {
 public:
  void Watch(const Context&) override {}
};

// A disabled runtime returns before discovery, so no interpreter is probed for it. Otherwise the
// holder is made first, and an unusable matching name fails before any probing starts.
Result<InstallationsPtr> configureLocalHoldPy(zqlog::Logger& logger, const config::Configuration& cfg,
                                              commands::CommandRunner& runner) {
  if (!cfg.Python.Enabled) {
    logger.Infof("Python support is disabled");
    return InstallationsPtr(python::DisabledHoldPy());
  }
  // Taking the matching from DBProviderSettingsFrom gives host and cluster environments the same
  // default when none is configured.
  HY_TRY_ASSIGN(auto holder, python::NewHoldPy(DBProviderSettingsFrom(cfg).pyMatching));
  auto fetcher = python::NewPythonVersionFetcher(runner, project::Path("python/package_info.py"));
  HY_TRY_ASSIGN(auto found, python::Discover(logger, *fetcher, cfg.Python.Executables.Get()));
  holder->Add(found);
  return InstallationsPtr(holder);
}

Result<InstallationsPtr> configureLocalHoldR(zqlog::Logger& logger, const config::Configuration& cfg,
                                             commands::CommandRunner& runner) {
  if (!cfg.R.Enabled) {
    logger.Infof("R support is disabled");
    return InstallationsPtr(r::DisabledHoldR());
  }
  auto holder = r::NewHoldR(DBProviderSettingsFrom(cfg).rMatching);
  if (!holder) return Unexpected(Errorf("unable to use R on this system: %w", holder.error()));
  auto prober = r::NewProber(logger, runner);
  // Acts as a master switch over the three scan kinds. With scanning off and path scanning on, for
  // instance, Discover gets false for all three, but the explicitly configured executables are
  // still passed.
  const bool scanning = cfg.R.ExecutableScanning;
  HY_TRY_ASSIGN(auto found, r::Discover(logger, *prober, scanning && cfg.R.ExecutableVersionScanning,
                                        scanning && cfg.R.ExecutableSystemScanning,
                                        scanning && cfg.R.ExecutablePathScanning, cfg.R.Executables.Get()));
  (*holder)->Add(found);
  return InstallationsPtr(*holder);
}

Result<InstallationsPtr> configureLocalHoldScrivel(zqlog::Logger& logger, const config::Configuration& cfg,
                                                   commands::CommandRunner& runner) {
  if (!cfg.Scrivel.Enabled) {
    logger.Infof("Scrivel support is disabled");
    return InstallationsPtr(scrivel::DisabledHoldScrivel());
  }
  HY_TRY_ASSIGN(auto holder, scrivel::NewHoldScrivel(cfg.Scrivel.VersionMatching.String()));
  auto prober = scrivel::NewProber(logger, runner);
  HY_TRY_ASSIGN(auto found, scrivel::Discover(*prober, cfg.Scrivel.Executables));
  // Finding nothing is not an error: the holder stays enabled but empty.
  if (found.empty()) logger.Warnf("Scrivel support is enabled, but no installations have been configured");
  holder->Add(found);
  return InstallationsPtr(holder);
}

Result<InstallationsPtr> configureLocalHoldTensorFlow(zqlog::Logger& logger, const config::Configuration& cfg,
                                                      commands::CommandRunner& runner) {
  if (!cfg.TensorFlow.Enabled) {
    logger.Infof("TensorFlow support is disabled");
    return InstallationsPtr(tensorflow::DisabledHoldTensorFlow());
  }
  auto holder = tensorflow::NewHoldTensorFlow();
  // An empty path is caught before discovery and leaves an enabled holder without installations.
  // Scrivel differs in that it runs discovery first and warns about the result.
  if (cfg.TensorFlow.Executable.empty()) {
    logger.Warnf("TensorFlow support is enabled, but no installation has been configured");
    return InstallationsPtr(holder);
  }
  auto prober = tensorflow::NewProber(logger, runner);
  HY_TRY_ASSIGN(auto found, tensorflow::Discover(*prober, {cfg.TensorFlow.Executable}));
  holder->Add(found);
  return InstallationsPtr(holder);
}

// Sets up the runtimes one at a time, and the first failure ends the setup, so runtimes that come
// later are not probed. A runtime that is merely disabled does not count as a failure.
Result<std::vector<EnvironmentPtr>> configureLocalEnvironment(zqlog::Logger& logger, const config::Configuration& cfg,
                                                              commands::CommandRunner& runner) {
  auto py = configureLocalHoldPy(logger, cfg, runner);
  // The new error is made from the message text alone, so the cause is not wrapped and cannot be
  // matched by kind further up.
  if (!py) return Unexpected(errors::New(Sprintf("Unable to use Python on this system: %s", py.error().Message())));
  auto r = configureLocalHoldR(logger, cfg, runner);
  if (!r) return Unexpected(errors::New(Sprintf("Unable to use R on this system: %s", r.error().Message())));
  auto sc = configureLocalHoldScrivel(logger, cfg, runner);
  if (!sc) return Unexpected(errors::New(Sprintf("Unable to use Scrivel on this system: %s", sc.error().Message())));
  auto tf = configureLocalHoldTensorFlow(logger, cfg, runner);
  if (!tf) {
    return Unexpected(errors::New(Sprintf("Unable to use TensorFlow on this system: %s", tf.error().Message())));
  }
  // R is passed before Python although it was configured after it. The holders share one pointer
  // type, so swapped arguments would compile unnoticed. The identifier is no GUID, which suits the
  // memory provider because it compares plain text.
  return std::vector<EnvironmentPtr>{NewEnvironment("Local", "Local", "Local", "", *r, *py, *sc, *tf,
                                                    cfg.Applications.Supervisor, {}, EnvMatchingType{"any"})};
}

Result<std::vector<EnvironmentPtr>> configureKubernetesEnvironments(zqlog::Logger& logger,
                                                                    const config::Configuration& cfg) {
  const DBProviderSettings s = DBProviderSettingsFrom(cfg);
  // These notes are logged once, before any file is read, because holderFor later drops the
  // installations of disabled runtimes without a word.
  if (!s.rEnabled) logger.Infof("R support is disabled; R installations are excluded from the cluster environment.");
  if (!s.pyEnabled) {
    logger.Infof("Python support is disabled; Python installations are excluded from the cluster environment.");
  }
  if (!s.scrivelEnabled) {
    logger.Infof("Scrivel support is disabled; Scrivel installations are excluded from the cluster environment.");
  }
  if (!s.tfEnabled) {
    logger.Infof(
        "TensorFlow support is disabled; TensorFlow installations are excluded from the cluster environment.");
  }
  std::vector<EnvironmentPtr> out;
  for (const std::string& path : cfg.Launcher.ClusterDefinitions) {
    logger.Infof("Loading cluster definition %s", path);
    // One bad file ends the load, and environments gathered from earlier files are discarded with
    // it.
    HY_TRY_ASSIGN(auto envs, readClusterFile(path, s));
    for (const EnvironmentPtr& e : envs) {
      logger.Infof("%s", e->Pretty());
      out.push_back(e);
    }
  }
  return out;
}

// Keeps a reference to the runner, so the runner must outlive the loader. The local path uses it
// for probing, while cluster definitions are read without it.
class defaultEnvironmentLoader final : public EnvironmentLoader {
 public:
  explicit defaultEnvironmentLoader(commands::CommandRunner& runner) : runner_(runner) {}
  Result<std::vector<EnvironmentPtr>> LoadFromClusterDefinitions(zqlog::Logger& logger,
                                                                 const config::Configuration& cfg) override {
    return configureKubernetesEnvironments(logger, cfg);
  }
  Result<std::vector<EnvironmentPtr>> LoadFromLocalEnvironment(zqlog::Logger& logger,
                                                               const config::Configuration& cfg) override {
    return configureLocalEnvironment(logger, cfg, runner_);
  }

 private:
  commands::CommandRunner& runner_;
};

}  // namespace

std::shared_ptr<Environments> NewEnvironments(std::shared_ptr<EnvironmentProvider> provider) {
  return std::make_shared<environments>(std::move(provider));
}

std::shared_ptr<EnvironmentProvider> NewMemoryEnvironmentProvider(std::vector<EnvironmentPtr> envs) {
  return std::make_shared<memoryEnvironmentProvider>(std::move(envs));
}

std::shared_ptr<EnvironmentProvider> NewDBEnvironmentProvider(std::shared_ptr<store::Store> cstore,
                                                              DBProviderSettings settings) {
  return std::make_shared<dbEnvironmentProvider>(std::move(cstore), std::move(settings));
}

// Python and R fall back to major-minor and nearest when no matching is configured. Scrivel's
// value is taken as it is, and TensorFlow has no matching at all.
DBProviderSettings DBProviderSettingsFrom(const config::Configuration& cfg) {
  DBProviderSettings s;
  s.pyEnabled = cfg.Python.Enabled;
  s.pyMatching = cfg.Python.VersionMatching ? cfg.Python.VersionMatching->String() : "major-minor";
  s.scrivelEnabled = cfg.Scrivel.Enabled;
  s.scrivelMatching = cfg.Scrivel.VersionMatching.String();
  s.rEnabled = cfg.R.Enabled;
  s.rMatching = cfg.R.VersionMatching ? cfg.R.VersionMatching->String() : "nearest";
  s.tfEnabled = cfg.TensorFlow.Enabled;
  return s;
}

std::unique_ptr<EnvironmentLoader> NewDefaultEnvironmentLoader(commands::CommandRunner& runner) {
  return std::make_unique<defaultEnvironmentLoader>(runner);
}

// All four version lists are parsed before the enabled flags are considered, so an unparsable
// version fails the record even if its runtime is disabled. The GUID text becomes the identifier,
// which FilterByOwnerPermissions can later parse back.
Result<EnvironmentPtr> environmentFromRecord(const store::EnvironmentRecord& rec, const DBProviderSettings& s) {
  runtimeLists lists;
  HY_TRY_ASSIGN(lists.r, installationsFromRecords(rec.R()));
  HY_TRY_ASSIGN(lists.python, installationsFromRecords(rec.Python()));
  HY_TRY_ASSIGN(lists.scrivel, installationsFromRecords(rec.Scrivel()));
  HY_TRY_ASSIGN(lists.tensorflow, installationsFromRecords(rec.TensorFlow()));
  return buildEnvironment(s, lists, rec.Guid.String(), rec.ClusterName, rec.Name, rec.Supervisor.String, rec.Volumes,
                          EnvMatchingType{rec.Matching});
}

// Parses, validates and then builds, and puts the stage and the path in front of the message when
// one of them fails. Images keep their order in the file.
Result<std::vector<EnvironmentPtr>> readClusterFile(const std::string& path, const DBProviderSettings& s) {
  auto parsed = parseCluster(path);
  if (!parsed) return Unexpected(errors::New(Sprintf("parsing %s: %s", path, parsed.error().Message())));
  if (Status st = validateCluster(*parsed); !st) {
    return Unexpected(errors::New(Sprintf("validating %s: %s", path, st.error().Message())));
  }
  std::vector<EnvironmentPtr> out;
  for (const image& img : parsed->images) {
    // The image name serves as identifier and as name, so environmentToRecord stores the nil GUID
    // unless the name is itself a GUID. An empty matching becomes any, while a value such as exact
    // is kept.
    auto env = buildEnvironment(s, runtimeLists{img.r, img.python, img.scrivel, img.tensorflow}, img.name,
                                parsed->name, img.name, img.supervisor, {},
                                img.matching.Value.empty() ? EnvMatchingType{"any"} : img.matching);
    if (!env) return Unexpected(errors::New(Sprintf("reading %s: %s", path, env.error().Message())));
    out.push_back(*env);
  }
  return out;
}

Result<int64_t> createEnvironmentsIfNoneExist(store::Store& cstore, std::vector<store::EnvironmentRecord>& records) {
  // Declared outside the lambda so that it outlives the transaction. Three records and an empty
  // table give 3, and a table that already has rows gives 0.
  int64_t created = 0;
  HY_TRY(store::InNewTransaction(cstore, [&](store::Store& tx) -> Status {
    // Counting inside the transaction ties the check to the inserts. An error returned from the
    // lambda fails the transaction, so a partly filled table is not left behind and the count is
    // not returned.
    HY_TRY_ASSIGN(int64_t count, store::CountAllEnvironments(tx));
    if (count > 0) return Ok();
    for (store::EnvironmentRecord& rec : records) {
      if (Status st = store::CreateEnvironment(tx, rec); !st) {
        return Unexpected(Errorf("failed to create environment (%s) in the db: %w", rec.Name, st.error()));
      }
      ++created;
    }
    return Ok();
  }));
  return created;
}

// The order of steps matters: sync the file, choose the execution mode, seed the table if allowed,
// and then create the provider that reads it.
Result<ConfiguredEnvironments> ConfigureEnvironments(zqlog::Logger& logger, std::shared_ptr<store::Store> cstore,
                                                     const config::Configuration& cfg, EnvironmentLoader& loader) {
  ConfiguredEnvironments out;
  out.reconciler = std::make_shared<noOpReconciler>();
  // This runs before the execution mode is looked at, so an unreadable or invalid file stops the
  // setup on host execution too. The reconciler is created after the first sync has succeeded and
  // gets the same path.
  if (const std::string& path = cfg.ExecutionEnvironments.ConfigFilePath; !path.empty()) {
    auto data = util::ReadFile(path);
    if (!data) return Unexpected(Errorf("failed to read environments config file %q: %w", path, data.error()));
    if (Status st = syncEnvironments(logger, *cstore, cfg, *data); !st) {
      return Unexpected(Errorf("failed to sync execution environments from config file: %w", st.error()));
    }
    out.reconciler = NewEnvironmentReconciler(logger, cstore, cfg, path);
  }
  // Host execution returns here, so its environments come from the loader alone and the table is
  // neither seeded nor read for lookups.
  if (cfg.IsOnHostExecution()) {
    auto envs = loader.LoadFromLocalEnvironment(logger, cfg);
    if (!envs) return Unexpected(Errorf("unable to initialize local environment: %w", envs.error()));
    out.environments = NewEnvironments(NewMemoryEnvironmentProvider(std::move(*envs)));
    return out;
  }
  // Checked ahead of the seeding below, so a configuration with no known mode does not get that
  // far.
  if (!cfg.IsLauncherKubernetesExecution() && !cfg.IsKubernetesExecution()) {
    return Unexpected(errors::New("unable to determine the content execution environment"));
  }
  // The file, when there is one, owns what the table starts with.
  if (cfg.ExecutionEnvironments.ConfigFilePath.empty() && cfg.Launcher.BootstrapClusterDefinitions) {
    // This first count saves loading the definitions when the table is already filled, and
    // supplies the number for the warning. createEnvironmentsIfNoneExist counts again in its
    // transaction, so rows added in between still prevent the seeding, and the log then reports 0.
    auto count = store::CountAllEnvironments(*cstore);
    if (!count) return Unexpected(Errorf("failed to read from environments table: %w", count.error()));
    if (*count > 0) {
      logger.Warnf(
          "There were %d existing execution environments found in the database. The environments from the "
          "Launcher.ClusterDefinitions configuration file will not be loaded.",
          *count);
    } else {
      auto envs = loader.LoadFromClusterDefinitions(logger, cfg);
      if (!envs) {
        return Unexpected(
            Errorf("unable to load execution environments from Launcher.ClusterDefinitions: %w", envs.error()));
      }
      std::vector<store::EnvironmentRecord> records;
      for (const EnvironmentPtr& e : *envs) {
        store::EnvironmentRecord rec = environmentToRecord(*e);
        // The converted record has no title yet, so the name is used as one.
        rec.Title = store::NullString{rec.Name, true};
        rec.Description = store::NullString{
            "This environment was bootstrapped from the Launcher.ClusterDefinition configuration file.", true};
        records.push_back(std::move(rec));
      }
      HY_TRY_ASSIGN(int64_t created, createEnvironmentsIfNoneExist(*cstore, records));
      logger.Infof("Bootstrapped %d environments from the Launcher.ClusterDefinition configuration file.", created);
    }
  }
  // The store pointer is moved away here, so it must not be used after this line. Seeded
  // environments are not handed over: the provider reads them back from the table.
  out.environments = NewEnvironments(NewDBEnvironmentProvider(std::move(cstore), DBProviderSettingsFrom(cfg)));
  return out;
}

}  // namespace halyard::cruntime
