/*
 * Builds the server's configuration record from files, the environment and command-line flags,
 * then publishes it to the threads that read it. Load runs the sequence: it finds the files
 * through the stored process arguments, reads each into the record, applies the HALYARD_ variables
 * and finally parses the flags. SetProcessArguments therefore has to run before Load for a
 * --config argument to be seen. Files, variables and the flags tied to a setting all reach their
 * fields through the section and key table. SetConfig swaps the shared record and bumps a counter,
 * by which Config tells whether a thread's handle is still current.
 */
#include "config/configuration.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "config/editions.h"
#include "config/schema/key_table.h"
#include "config/schema/kinds.h"
#include "config/schema/reader.h"
#include "config/sample_writer.h"
#include "configenv/configenv.h"
#include "flag/flag.h"
#include "project/project.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/io.h"
#include "util/thread_handle.h"
#include "zqlog/logger.h"

namespace halyard::config {

// Load wraps this around a flag parsing failure together with the parser's own error, so a caller
// can tell a bad command line from a bad file or variable.
const Error ErrCommandLine = errors::New("failed to parse command line arguments");

// The guidance is joined with a space only when there is one; without it the sentence ends at
// "release." with nothing trailing.
std::string DeprecatedSetting::String() const {
  return Sprintf("The setting %s is deprecated and will be removed in an upcoming release.%s%s", Name,
                 Guidance.empty() ? "" : " ", Guidance);
}

namespace {

// The mutexes and the values they guard are function statics, built on first use. Code that runs
// during static initialization in another source file can therefore call the functions below
// without depending on initialization order.
std::mutex& argsMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<std::string>& processArgs() {
  static std::vector<std::string> args;
  return args;
}

// Guards the pointer returned by current(), not the record it points to. The record is reached as
// const once published, so readers need no lock to use it.
std::shared_mutex& currentMutex() {
  static std::shared_mutex mu;
  return mu;
}
std::shared_ptr<const Configuration>& current() {
  static std::shared_ptr<const Configuration> cfg;
  return cfg;
}
// Bumped by every SetConfig; a thread's copy of the record is current while
// it matches. 0 is never published, so a thread's first read takes the lock.
std::atomic<uint64_t>& generation() {
  static std::atomic<uint64_t> gen{1};
  return gen;
}

// Adds the name as it was given to the error, since the underlying failure need not mention it.
Result<std::string> absolute(const std::string& name) {
  auto abs = util::AbsPath(name);
  if (!abs) return Unexpected(Errorf("Couldn't determine file absolute path for '%s': %w", name, abs.error()));
  return *abs;
}

// A flag bound to one key of the record through the key's value operations.
class keyFlag final : public flag::Value {
 public:
  // Holds a reference to the table's key and a raw pointer into the record. Both have to outlive
  // the flag set, and value must point to storage of the type that the key names.
  keyFlag(const KeyInfo& key, void* value) : key_(key), value_(value) {}

  Status Set(std::string_view text) override {
    // Bool and int are parsed by the flag package instead of the key's file parser, so
    // command-line spelling follows the flag rules. The remaining types share the parser used for
    // files.
    if (key_.type == "bool") {
      auto b = flag::ParseBool(text);
      if (!b) return Unexpected(errors::New("parse error"));
      *static_cast<bool*>(value_) = *b;
      return Ok();
    }
    if (key_.type == "int") {
      // The key type "int" means int64_t storage, which the cast below relies on. Values such as
      // the advisory lock id 18374646469317 do not fit in 32 bits.
      HY_TRY_ASSIGN(int64_t v, flag::ParseInt(text));
      *static_cast<int64_t*>(value_) = v;
      return Ok();
    }
    // For list keys each occurrence of the flag is a separate call that hands over one element's
    // text.
    return key_.ops->fromFile(value_, text, false);
  }
  std::string String() const override {
    std::vector<std::string> items = key_.ops->print(value_);
    std::string out;
    for (size_t i = 0; i < items.size(); i++) out += (i ? "," : "") + items[i];
    return out;
  }
  // Lets a bool flag stand alone on the command line; Set then receives "true".
  bool IsBoolFlag() const override { return key_.type == "bool"; }
  std::string TypeName() const override {
    if (key_.type == "string") return "string";
    if (key_.type == "int") return "int";
    if (key_.type == "float") return "float";
    if (key_.type == "bool") return "";
    return "value";
  }
  bool QuoteDefault() const override { return key_.type == "string"; }

 private:
  const KeyInfo& key_;
  void* value_;
};

// --generate-sections: a switch that may take a comma-separated list.
class sectionsFlag final : public flag::Value {
 public:
  explicit sectionsFlag(std::vector<std::string>* names) : names_(names) {}
  Status Set(std::string_view text) override {
    // The bare switch arrives as "true" and is recorded as one empty name. That keeps "given
    // without a list" distinct from "not given", which leaves the vector empty.
    if (text == "true") {
      names_->emplace_back();
      return Ok();
    }
    // Names are appended, so repeated flags add up: --generate-sections=HTTP,SMTP followed by
    // --generate-sections=Jobs gives three names.
    for (std::string& piece : SplitOptions(text)) {
      names_->push_back(std::move(piece));
    }
    return Ok();
  }
  std::string String() const override {
    std::string out;
    for (size_t i = 0; i < names_->size(); i++) out += (i ? " " : "") + (*names_)[i];
    return out;
  }
  bool IsBoolFlag() const override { return true; }

 private:
  std::vector<std::string>* names_;
};

// An ignored text flag (accepted for compatibility).
class ignoredFlag final : public flag::Value {
 public:
  // Accepts any text and stores nothing. Registering the flag is what keeps the parser from
  // rejecting it as unknown.
  Status Set(std::string_view) override { return Ok(); }
  std::string String() const override { return ""; }
  std::string TypeName() const override { return "string"; }
};

}  // namespace

// A shared_mutex cannot be copied, but a shared_ptr to one can. This lets HelpRequested copy the
// record; such a copy shares the lock with its source.
Configuration::Configuration() : reloadLock_(std::make_shared<std::shared_mutex>()) {}

// Falls back to the default logger, so loading can log before a logger has been attached.
std::shared_ptr<zqlog::Logger> Configuration::Logger() const { return logger_ ? logger_ : zqlog::DefaultLogger(); }

// Returns a copy made under the shared lock, which pairs with the exclusive lock Load takes while
// it writes the time.
std::chrono::system_clock::time_point Configuration::LastReload() const {
  std::shared_lock lock(*reloadLock_);
  return lastReload_;
}

void Configuration::AddDeprecatedSetting(std::string name, std::string guidance) {
  DeprecatedSetting d{std::move(name), std::move(guidance)};
  // Logged before the move below, which leaves d without its texts. The stored entry remains
  // available after the warning has gone to the log.
  Logger()->Warnf("Warning: %s", d.String());
  deprecatedSettings_.push_back(std::move(d));
}

void SetProcessArguments(std::vector<std::string> args) {
  std::lock_guard lock(argsMutex());
  processArgs() = std::move(args);
}

// Returns a copy, since a reference would let the caller read the vector after the lock is
// released, while SetProcessArguments replaces it.
std::vector<std::string> ProcessArguments() {
  std::lock_guard lock(argsMutex());
  return processArgs();
}

Result<std::vector<std::string>> ConfigurationFiles() {
  const std::vector<std::string> args = ProcessArguments();
  std::vector<std::string> names;
  bool named = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (!a.starts_with("-config") && !a.starts_with("--config")) continue;
    // Set by the flag's presence, so one --config argument is enough to make the environment
    // variable below be ignored; the two sources are not merged.
    named = true;
    size_t eq = a.find('=');
    if (eq != std::string::npos) {
      size_t next = a.find('=', eq + 1);
      names.push_back(a.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1));
    } else {
      // The value is the next argument. When the flag comes last there is none, and an empty name
      // is recorded instead of reading past the end.
      names.push_back(i + 1 < args.size() ? args[i + 1] : std::string());
    }
  }
  if (!named) {
    const char* env = std::getenv("KELBROOK_HALYARD_CONFIG");
    // An empty variable counts as unset. The result is then an empty list, and Load decides
    // whether that is an error.
    if (env != nullptr && *env != '\0') names = SplitEnvList(env);
  }
  std::vector<std::string> files;
  for (const std::string& n : names) {
    HY_TRY_ASSIGN(std::string abs, absolute(n));
    files.push_back(std::move(abs));
  }
  return files;
}

// Wraps the real loader to turn an allocation failure into an ordinary error. The record is filled
// in place, so after any failure it may already hold part of the file and should not be put to
// use.
Status Configuration::LoadFromFile(const std::string& path) {
  // A file within the bound can still expand into more lines than memory
  // holds; that is a failed read, never an exception out of the loader.
  try {
    return loadFromFile(path);
  } catch (const std::bad_alloc&) {
    return Unexpected(Errorf("read %s: out of memory", path));
  }
}

Status Configuration::loadFromFile(const std::string& path) {
  // No real configuration comes near this; the bound keeps /dev/zero, pipes
  // and runaway files from exhausting memory.
  constexpr size_t kMaxConfigurationBytes = 64u << 20;
  // Checked before the read so that a directory gets a plain message of its own. A path that
  // cannot be examined at all returns the Stat error from here.
  HY_TRY_ASSIGN(util::FileInfo info, util::Stat(path));
  if (info.IsDir()) return Unexpected(Errorf("read %s: is a directory", path));
  auto text = util::ReadRegularFile(path, kMaxConfigurationBytes);
  // Opening and reading both fail as "read", as they always have.
  if (!text) {
    int err = util::ErrnoOf(text.error());
    // No errno means the failure did not come from a system call, so its own text is passed on
    // unchanged.
    if (err == 0) return Unexpected(text.error());
    return Unexpected(Errorf("read %s: %s", path, util::ErrnoText(err)));
  }
  std::vector<UnknownSetting> warnings;
  // Settings the table does not know are collected in warnings and do not stop the read; an error
  // returned here ends the load.
  HY_TRY(ReadIni(SectionTable(), static_cast<Sections*>(this), *text, path, warnings));
  if (!warnings.empty()) {
    const char* strict = std::getenv("HALYARD_STRICT_CONFIG");
    // Strict mode needs the exact value "1"; "true" or "yes" leave it off. It turns the collected
    // warnings into a failure, by which point the file's known settings have already been written
    // to the record.
    if (strict != nullptr && std::string_view(strict) == "1") {
      return Unexpected(errors::Make<ReaderWarnings>(warnings));
    }
    // Appended, not assigned, so with several files the list covers all of them.
    unrecognizedSettings_.insert(unrecognizedSettings_.end(), warnings.begin(), warnings.end());
  }
  return Ok();
}

// The order of the steps sets precedence: files in the order given, then environment variables,
// then flags. If a file and the -listen flag both set HTTP.Listen, the flag's value stands.
// Defaults are expected to be in the record already, since nothing here applies them.
Status Configuration::Load(bool requireFile, const std::vector<std::string>& args) {
  {
    // The lock covers lastReload_ alone and is released at the end of this block. The time is
    // written before anything can fail, so LastReload also moves for a Load that returns an error.
    std::unique_lock lock(*reloadLock_);
    lastReload_ = std::chrono::system_clock::now();
  }
  HY_TRY_ASSIGN(sourceFiles_, ConfigurationFiles());
  auto log = Logger();
  // With no file and requireFile false, loading goes on with the environment and the flags alone.
  if (!sourceFiles_.empty()) {
    for (const std::string& file : sourceFiles_) {
      Status st = LoadFromFile(file);
      if (!st) return Unexpected(Errorf("Couldn't read configuration file '%s': %w", file, st.error()));
      log->Infof("Loaded server configuration from '%s'", file);
    }
  } else if (requireFile) {
    return Unexpected(errors::New("No configuration loaded. Specify a configuration file using --config file.gcfg."));
  }
  configenv::Environment env = configenv::ProcessEnvironment();
  int count = 0;
  for (const auto& [name, value] : env) {
    // Serves the log line below and nothing else. It counts by prefix, so variables that are not
    // settings, such as HALYARD_STRICT_CONFIG, are included.
    if (name.starts_with("HALYARD_")) count++;
  }
  log->Infof("Found %v environment variables starting with 'HALYARD_' that may affect configuration.", count);
  HY_TRY(configenv::SetWithEnvMap(SectionTable(), static_cast<Sections*>(this), "HALYARD", env));
  // With no arguments the flags are not even registered. Registration has effects of its own: it
  // resets the generate options and creates the Scheduler entry with the empty name.
  if (!args.empty()) {
    flag::FlagSet flags("Orvane Halyard", flag::ErrorHandling::kContinueOnError);
    initFlags(flags);
    Status st = flags.Parse(args);
    if (!st) return Unexpected(Errorf("%w: %w", ErrCommandLine, st.error()));
  }
  // Has to come last, because each earlier source can add entries to named sections, and an entry
  // added after this point would have no location.
  markEncryptedSettings();
  return Ok();
}

// Returns the usage text when the arguments ask for help. It returns nullopt both when they parse
// and when they fail for another reason, and leaves reporting such errors to Load.
std::optional<std::string> Configuration::HelpRequested(const std::vector<std::string>& args) const {
  // The flags write their fields as they are parsed: a scratch copy takes
  // them, and the usage shows this record's values as defaults.
  Configuration scratch(*this);
  flag::FlagSet flags("Orvane Halyard", flag::ErrorHandling::kContinueOnError);
  // The parser's own output is discarded, because the text goes back to the caller, who decides
  // where to print it.
  flags.SetOutput(io::Discard());
  scratch.initFlags(flags);
  Status st = flags.Parse(args);
  if (st || !errors::Is(st.error(), flag::ErrHelp)) return std::nullopt;
  return flags.UsageText();
}

// Records in each encrypted value where it came from, as Section.Field for plain sections and with
// the quoted entry name for named ones: a field of the LDAP entry corp gets the prefix LDAP"corp".
// Each run overwrites the locations set before.
void Configuration::markEncryptedSettings() {
  Sections* root = this;
  for (const SectionInfo& s : SectionTable()) {
    auto mark = [&](void* section, const std::string& prefix) {
      for (const KeyInfo& k : s.Keys()) {
        if (!k.ops->encrypted) continue;
        // The cast is valid because ops->encrypted is true; the mark and the field's type in the
        // table have to agree.
        static_cast<EncryptedString*>(k.get(section))->Location = prefix + "." + std::string(k.field);
      }
    };
    if (s.kind == SectionKind::kNamed) {
      for (const std::string& name : s.entryNames(root)) {
        // Passes false because the names come from the record itself, so no entry has to be
        // created.
        mark(s.entry(root, name, false), std::string(s.name) + GoQuote(name));
      }
    } else {
      mark(s.plain(root), std::string(s.name));
    }
  }
}

// Registers the flags so that parsing writes straight into this record. The flags hold pointers to
// its fields, so the record must neither move nor go away while the flag set is in use.
void Configuration::initFlags(flag::FlagSet& flags) {
  Sections* root = this;
  auto bind = [&](const char* name, std::string_view section, std::string_view field, const char* usage) {
    const SectionInfo* s = FindSection(SectionTable(), section);
    const KeyInfo* k = s ? FindKey(*s, field) : nullptr;
    // A flag that names no setting is a programming mistake, so it throws instead of returning a
    // Status. Renaming a field in the table without updating its line here shows up at the first
    // Load with arguments or the first HelpRequested call.
    if (k == nullptr) throw std::logic_error(Sprintf("flag %s names no setting %s.%s", name, section, field));
    // Flags cannot name an entry, so those for a named section go to the one with the empty name,
    // which is created if missing. The sched- flags below rely on this.
    void* sec = s->kind == SectionKind::kNamed ? s->entry(root, "", true) : s->plain(root);
    flags.Var(std::make_shared<keyFlag>(*k, k->get(sec)), name, usage);
  };
  bind("listen", "HTTP", "Listen", "Listen for HTTP requests on the specified address:port");
  bind("https-listen", "HTTPS", "Listen", "Listen for HTTPS requests on the specified address:port");
  bind("tls-key", "HTTPS", "Key", "The path to a TLS key file (for HTTPS)");
  bind("tls-cert", "HTTPS", "Certificate", "The path to a TLS certificate file (for HTTPS)");
  bind("http-redirect-listen", "HTTPRedirect", "Listen",
       "Perform an HTTP redirect using the http-redirect-target for all requests against this address:port");
  bind("http-redirect-target", "HTTPRedirect", "Target", "A base redirect target URL");
  bind("custom-header", "Server", "CustomHeaders",
       "Custom HTTP header that should be added to responses from Orvane Halyard in the format of `key: value`.");
  bind("url-normalization-redirects", "Server", "URLNormalizationRedirects",
       "If true, perform redirects when HTTP request paths need normalization. Otherwise, paths are rewritten "
       "in-place.");
  // Registered only so that parsing accepts it; ConfigurationFiles has already taken the path from
  // the process arguments.
  flags.Var(std::make_shared<ignoredFlag>(), "config", "Location of Orvane Halyard configuration file");
  bind("reset-instrumentation", "Database", "ResetInstrumentation",
       "If true, resets the instrumentation database; any values in the database will be lost");
  bind("brisca-error-sanitization", "Applications", "BriscaErrorSanitization",
       "Toggles support for Brisca error sanitization");
  bind("disabled-protocol", "Applications", "DisabledProtocols", "Protocol to disable on the SockJS client");
  bind("disconnect-delay", "Applications", "DisconnectDelay", "Time before a SockJS detached session is closed");
  bind("heartbeat-delay", "Applications", "HeartbeatDelay",
       "Time between SockJS heartbeat events; help keeps long-running connections alive");
  bind("brisca-stale-worker-redirects", "Applications", "BriscaStaleWorkerRedirects",
       "Specifies that multi-Brisca Prosedown document deployments shall redirect to cleaned paths from paths "
       "containing stale worker identifiers.");
  bind("brisca-isolation", "Applications", "BriscaIsolation",
       "Specifies if a multi-Brisca Prosedown document deployment attempts to serve all documents from a single "
       "process. Disable if interactive documents expect in-process shared state.");
  bind("force-pandoc-version", "Applications", "ForcePandocVersion",
       "Specifies that a given Pandoc version should always be used. Specify the desired major version.");
  bind("minimum-pandoc2-prosedown-version", "Applications", "MinimumPandoc2ProsedownVersion",
       "The lowest version of the prosedown package that causes the use of a Pandoc installation compatible with "
       "Pandoc 2.x before 2.11. Has no effect when forcing a Pandoc version.");
  bind("minimum-pandoc211-prosedown-version", "Applications", "MinimumPandoc211ProsedownVersion",
       "The lowest version of the prosedown package that causes the use of a Pandoc installation compatible with "
       "Pandoc 2.11. Has no effect when forcing a Pandoc version.");
  bind("client-reconnect-timeout", "Client", "ReconnectTimeout",
       "The amount of time to allow a user connection to be restored. If a zero value, reconnects will be "
       "disabled.");
  bind("detect-leaks", "Debug", "DetectLeaks",
       "Enable handle leak detector (valid values are \"\", \"warn\", and \"panic\")");
  bind("debug-log", "Debug", "Log", "Enable debug logging for named subsystems");
  bind("debug-stacks", "Debug", "Stacks", "Dump the stacks of all running tasks on SIGUSR1");
  bind("debug-listen", "Debug", "Listen", "Serve debug HTTP requests on the specified address:port");
  bind("detect-stalls", "Debug", "DetectStalls", "Enable stall detection (stalls will cause Halyard to shut down)");
  // These four requests are reset at each registration, so that a repeated Load, or the copy made
  // by HelpRequested, does not carry over what an earlier command line asked for.
  generateFile_.clear();
  generateOptions_.clear();
  encryptingValue_ = false;
  initializeSchema_ = false;
  flags.StringVarKeep(&generateFile_, "generate-config",
                      "Generate a sample config file with all settings, default values commented out. See "
                      "\"generate-options\" for other formats.");
  flags.StringVarKeep(&generateOptions_, "generate-options",
                      "Supports 'modified' to omit values with default settings and 'document' to place the "
                      "documentation of each setting next to it.");
  flags.Var(std::make_shared<sectionsFlag>(&generateSections_), "generate-sections",
            "With no arguments, will list all section names in the output file. If either passed multiple times "
            "with a section name or with a comma-separated list of names will limit which sections are present in "
            "the output file.");
  flags.BoolVarKeep(&encryptingValue_, "encrypt-config-value",
                    "Read a value and print its encrypted version to be used in the configuration file.");
  flags.BoolVarKeep(&initializeSchema_, "initialize-schema",
                    "Initialize the Orvane Halyard database schema per the config and then exit.");
  // The two editions offer different flags, and the same setting can go by different names:
  // Server.Address is server-address here and address in the other branch. A flag from the wrong
  // branch is unknown to the parser and fails the command line.
  if (project::EngineEdition()) {
    bind("appdir", "Server", "AppDir", "The directory of the application to be served.");
    bind("app-mode", "Server", "AppMode", "The type of content to be served.");
    bind("entry-point", "Server", "EntryPoint", "The content entry-point.");
    bind("manifest", "Server", "Manifest", "The content manifest.json file.");
    bind("server-address", "Server", "Address", "The server address.");
    bind("html-include", "Server", "HtmlInclude", "A file containing an HTML fragment to include in Brisca apps");
    bind("preload", "Server", "PreloadApps", "Automatically start target application on server start.");
    bind("r", "R", "Executables", "Target R command; resolved using PATH unless an absolute path is given.");
    bind("python", "Python", "Executables",
         "Target Python command; resolved using PATH unless an absolute path is given.");
    bind("passthrough-creds-header", "Authentication", "PassthroughCredsHeader",
         "Whether or not an incoming \"Brisca-Server-Credentials\" HTTP header is passed through to Brisca.");
    bind("passthrough-brisca-headers", "Applications", "BriscaSessionsProxyHeaders",
         "Whether or not incoming HTTP headers are passed through to Brisca.");
    flags.Var(std::make_shared<ignoredFlag>(), "process-log",
              "Obsolete technique for configuring JSON process logs. See '-log-format' instead.");
    bind("log-format", "Logging", "ServiceLogFormat", "Controls if logs are emitted as 'JSON' or 'TEXT'.");
    bind("sched-min-proc", "Scheduler", "MinProcesses", "The minimum number of processes per application");
    bind("sched-max-proc", "Scheduler", "MaxProcesses", "The maximum number of processes per application.");
    bind("sched-max-conns", "Scheduler", "MaxConnsPerProcess", "The maximum number of connections per process.");
    bind("sched-load-factor", "Scheduler", "LoadFactor", "The load factor for the scheduler.");
    bind("init-timeout", "Scheduler", "InitTimeout", "Maximum time to wait for an app to start");
    bind("idle-timeout", "Scheduler", "IdleTimeout", "Minimum time to keep a worker process alive after it goes idle");
    bind("conn-timeout", "Scheduler", "ConnectionTimeout",
         "Maximum time allowed without data sent or received across a client connection (0 for infinite).");
    bind("read-timeout", "Scheduler", "ReadTimeout",
         "Maximum time allowed without data received from a client connection (0 for infinite).");
  } else {
    bind("run-as", "Applications", "RunAs", "The name of the default user we should run application processes as.");
    bind("address", "Server", "Address",
         "The absolute address of the server where your users can access Orvane Halyard.");
    bind("data-dir", "Server", "DataDir", "The location of this server's variable data directory.");
    bind("mount-dir", "Mount", "BaseDir", "The location for this server to use for temporary bind mounts.");
  }
}

Result<std::shared_ptr<Configuration>> NewDefaultConfiguration() {
  return project::EngineEdition() ? NewDefaultEngineConfiguration() : NewDefaultOnPremisesConfiguration();
}

// Reads just the Logging section, and just from the environment, for use before the full
// configuration is loaded. No defaults or files are applied, so settings without a variable keep
// their zero value.
Result<PreConfiguration> NewPreConfiguration() {
  const SectionInfo* logging = FindSection(SectionTable(), "Logging");
  PreConfiguration pre;
  if (logging == nullptr) return pre;
  auto scratch = std::make_unique<Sections>();
  // A span of one element limits the table to Logging, so variables for other sections are not
  // applied and cannot fail this early step.
  HY_TRY(configenv::SetWithEnvMap(std::span<const SectionInfo>(logging, 1), scratch.get(), "HALYARD",
                                  configenv::ProcessEnvironment()));
  pre.Logging = scratch->Logging;
  return pre;
}

// Publishes a finished record. Readers that already hold the old one keep it alive through their
// shared_ptr, so a swap does not disturb work in progress.
void SetConfig(std::shared_ptr<const Configuration> record) {
  std::unique_lock lock(currentMutex());
  current() = std::move(record);
  // Bumped while the lock is still held, so a reader under the shared lock sees a record and a
  // number that belong together. Bumped after the unlock, the new record could be cached under the
  // old number.
  generation().fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const Configuration> Config() {
  // Every request reads the record, often twice: a lock and the record's
  // own count shared by all I/O threads moved their cache lines between
  // cores on each read. A thread keeps its own handle instead, and takes
  // the lock only after a SetConfig.
  thread_local util::ThreadHandle<const Configuration> copy;
  // While the number matches, the thread's own handle serves the call without a lock. After a
  // SetConfig takes it from 1 to 2, a handle taken at 1 no longer matches, and the function below
  // fetches a new pair.
  return copy.Get(generation().load(std::memory_order_acquire), [] {
    std::shared_lock lock(currentMutex());
    // The number is read again under the lock instead of reusing the one loaded above, since
    // another SetConfig may have come in between. The lock already orders this read, so relaxed is
    // enough. Until the first SetConfig the pointer in the pair is null.
    return std::pair{generation().load(std::memory_order_relaxed), current()};
  });
}

}  // namespace halyard::config
