/*
 * Runs the health checks of a server installation and reports each as a TestOutcome: a pass flag,
 * text to show and an optional error. The checks are classes hidden in an unnamed namespace behind
 * the shared RunTest interface, so callers build them through the New... functions at the end.
 * Some judge state held by the store or the configuration; others run a script through a command
 * runner, an environment builder or a document renderer. Listing the script directory is separate
 * from running: it yields name and path pairs, and such a path is what the script-based checks
 * take. Dependencies arrive at construction and are used when RunTest is called.
 */
#include "systemcheck/tests.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "auth/providers/ldap/settings_checks.h"
#include "builders/python/builder.h"
#include "builders/r/builder.h"
#include "commands/commands.h"
#include "config/configuration.h"
#include "cruntime/environments.h"
#include "job/common_proc/commands.h"
#include "notifications/notifications.h"
#include "project/project.h"
#include "queue/item_type.h"
#include "startup/validations.h"
#include "store/hosts.h"
#include "store/store.h"
#include "util/fmt.h"
#include "util/timefmt.h"
#include "zqlog/logger.h"

namespace halyard::systemcheck {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The window in which a host counts as active.
constexpr Duration kActiveWindow{60s};

// Shapes the outcome for a check that ended with an error. A check that ran properly but found
// something bad returns false with std::nullopt instead, so the error slot tells the two cases
// apart.
TestOutcome failed(std::string output, Error err) { return {false, std::move(output), std::move(err)}; }

// Passes when the active hosts all report the same version string. The test arguments are ignored,
// and the store is queried afresh on each run.
class hostVersionsTest final : public SystemCheckTestable {
 public:
  explicit hostVersionsTest(std::shared_ptr<store::Store> s) : store_(std::move(s)) {}
  TestOutcome RunTest(const std::vector<std::string>&) override {
    auto hosts = store::ListActiveHosts(*store_, kActiveWindow);
    if (!hosts) return failed("", hosts.error());
    // Having no active host counts as a failed check without an error. This return also guards the
    // hosts->front() call in the loop, which needs at least one element.
    if (hosts->empty()) return {false, "No hosts registered", std::nullopt};
    std::string out = "Halyard versions on active hosts:\n";
    bool same = true;
    for (const store::HostRecord& h : *hosts) {
      out += "\n" + h.Hostname + " " + h.Version;
      // Each host is compared with the first one, and a mismatch sticks: versions 1.2, 1.3, 1.2
      // give true, false, false. The loop doesn't stop early because the output has to list every
      // host.
      same = same && h.Version == hosts->front().Version;
    }
    return {same, out, std::nullopt};
  }

 private:
  std::shared_ptr<store::Store> store_;
};

// Passes while the product version given at construction is still supported. The clock is read on
// each run, so one long-lived object can pass today and fail later.
class endOfSupportTest final : public SystemCheckTestable {
 public:
  explicit endOfSupportTest(std::string version) : version_(std::move(version)) {}
  TestOutcome RunTest(const std::vector<std::string>&) override {
    auto support = startup::GetProductSupport(version_, std::chrono::system_clock::now());
    if (!support) return failed("", Errorf("Unable to determine product support: %w", support.error()));
    // Splitting the end date into calendar fields lets the format pad them, so 7 March 2031 prints
    // as 2031-03-07.
    const std::chrono::year_month_day day{support->endOfSupport};
    const std::string date = Sprintf("%04d-%02d-%02d", static_cast<int>(day.year()),
                                     static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    return {support->supported, Sprintf("Product version v%s end-of-support: %s", version_, date), std::nullopt};
  }

 private:
  std::string version_;
};

// Fails as soon as one deprecated setting is in use, but reports no error: the setting names in
// the output are the finding.
class configurationTest final : public SystemCheckTestable {
 public:
  explicit configurationTest(std::shared_ptr<const config::Configuration> cfg) : cfg_(std::move(cfg)) {}
  TestOutcome RunTest(const std::vector<std::string>&) override {
    const auto settings = cfg_->GetDeprecatedSettings();
    if (settings.empty()) return {true, "Deprecated settings are not in use.", std::nullopt};
    std::string out = "Deprecated setting(s) in use:";
    for (const config::DeprecatedSetting& s : settings) {
      // Guidance is optional, so the colon is printed only when there is text to follow it.
      out += s.Guidance.empty() ? Sprintf("\n    - %s", s.Name) : Sprintf("\n    - %s: %s", s.Name, s.Guidance);
    }
    return {false, out, std::nullopt};
  }

 private:
  std::shared_ptr<const config::Configuration> cfg_;
};

// Validates every configured notification and gathers all complaints before deciding, so one run
// shows the full set. Unlike the deprecated settings check, it puts its findings in the error and
// leaves the output empty.
class notificationsConfigTest final : public SystemCheckTestable {
 public:
  notificationsConfigTest(std::shared_ptr<const config::Configuration> cfg, std::shared_ptr<store::Store> s)
      : cfg_(std::move(cfg)), validator_(notifications::NewValidator(std::move(s))) {}
  TestOutcome RunTest(const std::vector<std::string>&) override {
    std::string joined;
    // The newline goes in front of each message except the first, which leaves no stray line break
    // at either end of the joined text.
    auto add = [&joined](const std::string& m) { joined += (joined.empty() ? "" : "\n") + m; };
    for (const auto& [type, notification] : cfg_->Notifications) {
      notifications::Validation v = validator_.Validate(notification, type);
      // Warnings are added to the same text as errors, so a single warning is enough to fail the
      // check.
      for (const std::string& w : v.warnings) add(w);
      for (const Error& e : v.errors) add(e.Message());
    }
    if (joined.empty()) return {true, "All Notifications are correctly formatted", std::nullopt};
    return failed("", errors::New(joined));
  }

 private:
  std::shared_ptr<const config::Configuration> cfg_;
  notifications::Validator validator_;
};

// Delegates the decision to the LDAP settings code and only translates its status: an error there
// becomes a failed outcome with empty output.
class ldapConsistentGroupSourceTest final : public SystemCheckTestable {
 public:
  explicit ldapConsistentGroupSourceTest(std::shared_ptr<const config::Configuration> cfg) : cfg_(std::move(cfg)) {}
  TestOutcome RunTest(const std::vector<std::string>&) override {
    if (Status st = auth::providers::ldap::AssertGroupsSourcesAreAllConsistent(cfg_->LDAP, false); !st) {
      return failed("", st.error());
    }
    return {true, "All LDAP groups sources are consistent.", std::nullopt};
  }

 private:
  std::shared_ptr<const config::Configuration> cfg_;
};

// Times the active-hosts query repeatedly and leaves the verdict to latencyOutcome. One failing
// query ends the check, since the remaining samples would be too few to judge.
class databaseLatencyTest final : public SystemCheckTestable {
 public:
  explicit databaseLatencyTest(std::shared_ptr<store::Store> s) : store_(std::move(s)) {}
  TestOutcome RunTest(const std::vector<std::string>&) override {
    std::vector<Duration> timings;
    // The count is tied to latencyOutcome, which reads sorted positions 3 and 6: the middle and
    // the last of seven samples. Change both together.
    for (int i = 0; i < 7; ++i) {
      // A steady clock keeps adjustments of the system time from distorting a sample.
      const auto start = std::chrono::steady_clock::now();
      auto hosts = store::ListActiveHosts(*store_, kActiveWindow);
      if (!hosts) return failed("Error measuring database latency", hosts.error());
      timings.emplace_back(std::chrono::steady_clock::now() - start);
    }
    return latencyOutcome(std::move(timings));
  }

 private:
  std::shared_ptr<store::Store> store_;
};

// Reads the whole queue and hands it to queueOutcome, which formats the rows and applies the
// length limit.
class serverQueueTest final : public SystemCheckTestable {
 public:
  explicit serverQueueTest(std::shared_ptr<store::Store> s) : store_(std::move(s)) {}
  TestOutcome RunTest(const std::vector<std::string>&) override {
    auto items = store::ListAllQueueItems(*store_);
    if (!items) return failed("Error listing queue items", items.error());
    return queueOutcome(*items);
  }

 private:
  std::shared_ptr<store::Store> store_;
};

// The err field is a status that tests true on success, so the first branch is the passing one.
// Combined output is kept either way, because a failing script's own text is usually what explains
// the failure.
TestOutcome outcomeOf(const commands::RunResult& res) {
  if (res.err) return {true, res.combined, std::nullopt};
  return failed(res.combined, res.err.error());
}

// Runs a script with the test's arguments through bash, under the time limit given at
// construction. A new runner is made for each run.
class serverTest final : public SystemCheckTestable {
 public:
  serverTest(std::string path, Duration limit) : path_(std::move(path)), limit_(limit) {}
  TestOutcome RunTest(const std::vector<std::string>& args) override {
    std::vector<std::string> words = {path_};
    words.insert(words.end(), args.begin(), args.end());
    // bash -c takes its command as one string, so path and arguments are first turned into a
    // single line. The same line is logged, which means test arguments appear in the server log.
    const std::string line = job::common_proc::UnparseCommand(words);
    zqlog::DefaultLogger()->Infof("Running system check: %s", line);
    auto runner = commands::NewServerCommandRunner(limit_);
    // The direct runner passes no environment of the server's own.
    auto cmd = commands::NewCommand("/bin/bash")
                   .WithArgs({"-c", line})
                   .WithEnvVar("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
                   .WithDescription("System check");
    return outcomeOf(runner->Run(cmd));
  }

 private:
  std::string path_;
  Duration limit_;
};

// Runs the script through the sandboxed runner, with the run-as account, group and namespace
// settings taken from the configuration. Test arguments are not passed on to the script.
class cellwardenTest final : public SystemCheckTestable {
 public:
  cellwardenTest(std::shared_ptr<const config::Configuration> cfg, std::string path, Duration limit)
      : cfg_(std::move(cfg)), path_(std::move(path)), limit_(limit) {}
  TestOutcome RunTest(const std::vector<std::string>&) override {
    const auto& a = cfg_->Applications;
    auto runner = commands::NewSandboxedCommandRunner(a.RunAs, a.SharedRunAsUnixGroup, a.SandboxUserNamespace,
                                                      limit_, !cfg_->GitProcsAreUnprivileged());
    // Using source executes the script inside the sandboxed bash itself, so the file must be
    // readable there but needs no execute bit, and its interpreter line has no effect.
    return outcomeOf(runner->Run(commands::NewCommand("bash").WithArgs({"-c", "source " + path_})));
  }

 private:
  std::shared_ptr<const config::Configuration> cfg_;
  std::string path_;
  Duration limit_;
};

// The script's path followed by the test's arguments.
std::vector<std::string> checkList(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> out = {path};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// A throw-away environment build that runs the script with the test's
// arguments; check is the builder's own system-check entry.
using BuilderCheck = std::pair<std::string, std::optional<Error>> (*)(apps::runas::OwnersService&, builders::Builder&,
                                                                      const std::vector<std::string>&,
                                                                      const config::Configuration&,
                                                                      const cruntime::CompatibleEnvironment&);

// Serves both the Python and the R checks: the function pointer chosen by the factory is the only
// thing that sets them apart. RunTest dereferences the configuration, owners, builder and
// compatible environment, so none of these pointers may be null.
class builderTest final : public SystemCheckTestable {
 public:
  builderTest(BuilderCheck check, std::shared_ptr<const config::Configuration> cfg,
              std::shared_ptr<apps::runas::OwnersService> o, std::shared_ptr<builders::Builder> b, std::string path,
              std::shared_ptr<const cruntime::CompatibleEnvironment> compatible)
      : check_(check),
        cfg_(std::move(cfg)),
        owners_(std::move(o)),
        builder_(std::move(b)),
        path_(std::move(path)),
        compatible_(std::move(compatible)) {}
  TestOutcome RunTest(const std::vector<std::string>& args) override {
    auto [log, err] = check_(*owners_, *builder_, checkList(path_, args), *cfg_, *compatible_);
    // An absent error means the check passed. The log is returned in both cases, and needs an
    // explicit move because names from a structured binding are not moved implicitly.
    return {!err.has_value(), std::move(log), std::move(err)};
  }

 private:
  BuilderCheck check_;
  std::shared_ptr<const config::Configuration> cfg_;
  std::shared_ptr<apps::runas::OwnersService> owners_;
  std::shared_ptr<builders::Builder> builder_;
  std::string path_;
  std::shared_ptr<const cruntime::CompatibleEnvironment> compatible_;
};

// A throw-away literate document rendered with the script as its check.
class prosedownTest final : public SystemCheckTestable {
 public:
  prosedownTest(reports::SystemCheckRunner runner, std::string path,
                std::shared_ptr<const cruntime::CompatibleEnvironment> compatible)
      : runner_(std::move(runner)), path_(std::move(path)), compatible_(std::move(compatible)) {}
  TestOutcome RunTest(const std::vector<std::string>& args) override {
    // The compatible environment is dereferenced here and must not be null. As with command
    // results, Err tests true on success.
    reports::SystemCheckResult r = runner_.Run(checkList(path_, args), *compatible_);
    if (!r.Err) return {false, std::move(r.Log), r.Err.error()};
    return {true, std::move(r.Log), std::nullopt};
  }

 private:
  reports::SystemCheckRunner runner_;
  std::string path_;
  std::shared_ptr<const cruntime::CompatibleEnvironment> compatible_;
};

}  // namespace

// Maps a group name to its own subdirectory of the system-checks scripts. The view is copied into
// a std::string because the two can't be concatenated directly.
std::string scriptsDirectory(std::string_view group) {
  return project::Path("scripts/system-checks/" + std::string(group));
}

// Lists the runnable scripts of a group, sorted by file name. A directory that is missing or can't
// be read yields an error, whereas one without matching files yields an empty list.
Result<std::vector<systemCheckScript>> listSystemCheckScripts(std::string_view group) {
  const std::string dir = scriptsDirectory(group);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Unexpected(Errorf("open %s: %s", dir, ec.message()));
  std::vector<std::string> names;
  // A failed increment sets ec and turns the iterator into the end iterator, so the loop stops and
  // the check after it tells an aborted listing from a complete one.
  for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) return Unexpected(Errorf("readdirent %s: %s", dir, ec.message()));
  // Directory iteration has no defined order, so sorting makes the sequence repeatable. It
  // compares text, not numbers: "10-disk.sh" comes before "9-net.sh", while "09-net.sh" would come
  // first.
  std::sort(names.begin(), names.end());
  std::vector<systemCheckScript> scripts;
  for (const std::string& name : names) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string_view ext = std::string_view(name).substr(dot);
    // The match is case-sensitive, so "plot.R" is accepted and "plot.r" is skipped, as are names
    // without a dot.
    if (ext != ".sh" && ext != ".py" && ext != ".R") continue;
    std::string base = name.substr(0, dot);
    // Only the part up to the first dash is dropped: "10-disk-space.sh" gets the name
    // "disk-space", and "uptime.sh" stays "uptime". The path keeps the full file name, so the
    // ordering prefix never affects which file is run.
    if (const auto dash = base.find('-'); dash != std::string::npos) base = base.substr(dash + 1);
    scripts.push_back({std::move(base), dir + "/" + name});
  }
  return scripts;
}

std::string listenAddrToURL(std::string_view address, std::string_view protocol) {
  if (address.empty()) return "";
  std::string host(address);
  if (host.front() == ':') host = "localhost" + host;
  return Sprintf("%s://%s", protocol, host);
}

// Judges seven samples; with fewer, at() throws std::out_of_range. Sorting comes first because
// positions 3 and 6 are the median and the maximum only in sorted data.
TestOutcome latencyOutcome(std::vector<Duration> timings) {
  std::sort(timings.begin(), timings.end(), [](Duration a, Duration b) { return a.ns < b.ns; });
  const auto seconds = [](Duration d) { return static_cast<double>(d.ns) / 1e9; };
  const double median = seconds(timings.at(3));
  const double max = seconds(timings.at(6));
  // Both limits must hold and both are strict. A median of 0.050 with a maximum of 0.300 fails on
  // the maximum, so one slow query out of seven is enough.
  return {median < 0.1 && max < 0.25, Sprintf("Database latency: median %.3f, max %.3f sec", median, max),
          std::nullopt};
}

// Prints one row per queue item and passes with up to 20 items, so 21 fails. An empty queue passes
// and shows just the header.
TestOutcome queueOutcome(const std::vector<store::QueueItem>& items) {
  std::string out = Sprintf("%-8s %-29s %-20s %s %s\n", "ID", "Created", "Type", "Hostname", "Details");
  for (size_t i = 0; i < items.size(); ++i) {
    const store::QueueItem& item = items[i];
    auto [type, bad] = queue::ItemTypeOf(item.Type);
    // A type number that isn't recognised is shown as text and doesn't fail the check, so one odd
    // item can't hide the rest of the queue.
    const std::string typeName = bad ? std::string("Unknown type") : queue::String(type);
    // The header already ends with a newline, so the separator starts with the second row and the
    // last row has none.
    if (i > 0) out += "\n";
    out += Sprintf("%-8d %s %-20s %s %s", item.Id,
                   util::FormatTime(item.CreatedTime, "2006-01-02 15:04:05.999999999 -0700 MST", false), typeName,
                   item.Hostname.String, item.Item.data);
  }
  return {items.size() <= 20, out, std::nullopt};
}

// Returns the interface type because the class is visible only in this file. The shared pointer
// keeps the store alive for as long as the test exists.
std::shared_ptr<SystemCheckTestable> NewHostVersionsTest(std::shared_ptr<store::Store> store) {
  return std::make_shared<hostVersionsTest>(std::move(store));
}
std::shared_ptr<SystemCheckTestable> NewEndOfSupportTest(std::string projectVersion) {
  return std::make_shared<endOfSupportTest>(std::move(projectVersion));
}
std::shared_ptr<SystemCheckTestable> NewConfigurationTest(std::shared_ptr<const config::Configuration> cfg) {
  return std::make_shared<configurationTest>(std::move(cfg));
}
std::shared_ptr<SystemCheckTestable> NewNotificationsConfigTest(std::shared_ptr<const config::Configuration> cfg,
                                                                std::shared_ptr<store::Store> store) {
  return std::make_shared<notificationsConfigTest>(std::move(cfg), std::move(store));
}
std::shared_ptr<SystemCheckTestable> NewLDAPConsistentGroupSourceTest(std::shared_ptr<const config::Configuration> cfg) {
  return std::make_shared<ldapConsistentGroupSourceTest>(std::move(cfg));
}
std::shared_ptr<SystemCheckTestable> NewDatabaseLatencyTest(std::shared_ptr<store::Store> store) {
  return std::make_shared<databaseLatencyTest>(std::move(store));
}
std::shared_ptr<SystemCheckTestable> NewServerQueueTest(std::shared_ptr<store::Store> store) {
  return std::make_shared<serverQueueTest>(std::move(store));
}
std::shared_ptr<SystemCheckTestable> NewServerTest(std::string testPath, Duration timeLimit) {
  return std::make_shared<serverTest>(std::move(testPath), timeLimit);
}
std::shared_ptr<SystemCheckTestable> NewCellwardenTest(std::shared_ptr<const config::Configuration> cfg,
                                                       std::string testPath, Duration timeLimit) {
  return std::make_shared<cellwardenTest>(std::move(cfg), std::move(testPath), timeLimit);
}
std::shared_ptr<SystemCheckTestable> NewPythonBuilderTest(
    std::shared_ptr<const config::Configuration> cfg, std::shared_ptr<apps::runas::OwnersService> owners,
    std::shared_ptr<builders::Builder> pyBuilder, std::string testPath,
    std::shared_ptr<const cruntime::CompatibleEnvironment> compatible) {
  // The check function passed here has to match the language of the builder, as builderTest
  // forwards both without comparing them.
  return std::make_shared<builderTest>(&builders::python::BuilderSystemCheck, std::move(cfg), std::move(owners),
                                       std::move(pyBuilder), std::move(testPath), std::move(compatible));
}
std::shared_ptr<SystemCheckTestable> NewRBuilderTest(std::shared_ptr<const config::Configuration> cfg,
                                                     std::shared_ptr<apps::runas::OwnersService> owners,
                                                     std::shared_ptr<builders::Builder> rBuilder, std::string testPath,
                                                     std::shared_ptr<const cruntime::CompatibleEnvironment> compatible) {
  return std::make_shared<builderTest>(&builders::r::BuilderSystemCheck, std::move(cfg), std::move(owners),
                                       std::move(rBuilder), std::move(testPath), std::move(compatible));
}
std::shared_ptr<SystemCheckTestable> NewProsedownTest(reports::SystemCheckRunner runner, std::string testPath,
                                                      std::shared_ptr<const cruntime::CompatibleEnvironment> compatible) {
  return std::make_shared<prosedownTest>(std::move(runner), std::move(testPath), std::move(compatible));
}

}  // namespace halyard::systemcheck
