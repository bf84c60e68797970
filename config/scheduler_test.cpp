/*
 * Tests the merging of mode entries, the bounds of a single entry and the resolve step over a
 * whole configuration. Each test starts from the catalogue defaults with the seeded mode entries,
 * on the on-premises edition. The bounds are driven by a table that tries every check at its limit
 * and just past it, for the server-wide entry and for a named one. The edition is process-wide
 * state, so the fixture sets it before each test and puts it back afterwards.
 */
#include "config/scheduler.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "config/defaults.h"
#include "config/resolve_steps.h"
#include "project/project.h"

namespace halyard::config {
namespace {

std::string result(const Status& st) { return st ? "ok" : st.error().Message(); }

constexpr int64_t kGiB = int64_t{1} << 30;

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project::SetEditionOnPremises();
    ASSERT_TRUE(ApplyCatalogueDefaults(c_));
    ASSERT_TRUE(SeedServerSchedulers(c_.Scheduler));
  }
  // Also runs after a failed assertion, so a test that switched the edition cannot affect the next
  // one.
  void TearDown() override { project::SetEditionOnPremises(); }

  // Gives an entry that overrides nothing; a test then sets just the fields its mode should
  // change.
  static SchedulerConfig unsetEntry() {
    SchedulerConfig e;
    SetSchedulerUnset(e);
    return e;
  }

  Configuration c_;
};

TEST_F(SchedulerTest, ModeEntriesOverrideOnlyTheFieldsTheySet) {
  // A reference to the server-wide entry, not a copy; it stays valid when the "brisca" entry is
  // added below, because inserting into a std::map moves no other element.
  const SchedulerConfig& defaults = GetDefaultSchedulerSettings(c_);
  // There is no "brisca" entry yet, so the server-wide values come back unmerged.
  SchedulerConfig none = GetSchedulerSettingsForAppMode(c_, "brisca");
  EXPECT_EQ(none.MaxConnsPerProcess, defaults.MaxConnsPerProcess);
  EXPECT_EQ(none.InitTimeout, defaults.InitTimeout);

  SchedulerConfig only = unsetEntry();
  only.MaxConnsPerProcess = 50;
  only.LoadFactor = 0;  // zero is a value, not "unset"
  c_.Scheduler["brisca"] = only;
  SchedulerConfig merged = GetSchedulerSettingsForAppMode(c_, "brisca");
  EXPECT_EQ(merged.MaxConnsPerProcess, 50);
  EXPECT_EQ(merged.LoadFactor, 0.0);
  EXPECT_EQ(merged.MaxProcesses, defaults.MaxProcesses);
  EXPECT_EQ(merged.MinProcesses, defaults.MinProcesses);
  EXPECT_EQ(merged.IdleTimeout, defaults.IdleTimeout);
  EXPECT_EQ(merged.TerminationTimeout, defaults.TerminationTimeout);
  EXPECT_EQ(merged.MemoryLimit, defaults.MemoryLimit);
  EXPECT_EQ(merged.CPULimit, defaults.CPULimit);
  EXPECT_EQ(merged.MaxNvidiaGPULimit, defaults.MaxNvidiaGPULimit);

  // A negative factor is the unset marker, so the merged value goes from the explicit 0 back to
  // the server-wide one.
  c_.Scheduler["brisca"].LoadFactor = -1;
  EXPECT_EQ(GetSchedulerSettingsForAppMode(c_, "brisca").LoadFactor, defaults.LoadFactor);

  // The seeded entries merge over the server-wide values too.
  SchedulerConfig dash = GetSchedulerSettingsForAppMode(c_, "python-dash");
  EXPECT_EQ(dash.MaxConnsPerProcess, 50);
  // A content item's defaults are those of its mode's name.
  EXPECT_EQ(GetSchedulerDefaults(c_, worker::apptypes::AppMode::PythonDash).IdleTimeout, dash.IdleTimeout);
  // This 50 comes from the "brisca" entry stored earlier in the test; the lookup by mode value
  // reaches it through the mode's name.
  EXPECT_EQ(GetSchedulerDefaults(c_, worker::apptypes::AppMode::Brisca).MaxConnsPerProcess, 50);
  EXPECT_EQ(dash.IdleTimeout, Duration(halyard::Duration(std::chrono::seconds(300))));
  EXPECT_EQ(dash.MaxProcesses, defaults.MaxProcesses);
}

TEST_F(SchedulerTest, SettingDefaultsDropsModeEntries) {
  // A copy, so changing MaxProcesses leaves the configuration alone until the setter runs.
  SchedulerConfig fresh = GetDefaultSchedulerSettings(c_);
  fresh.MaxProcesses = 7;
  SetDefaultSchedulerSettings(c_, fresh);
  ASSERT_EQ(c_.Scheduler.size(), 1u);
  EXPECT_EQ(GetDefaultSchedulerSettings(c_).MaxProcesses, 7);
  // The seeded "python-dash" entry is gone, so the mode now gets the server-wide value.
  EXPECT_EQ(GetSchedulerSettingsForAppMode(c_, "python-dash").MaxConnsPerProcess, fresh.MaxConnsPerProcess);
}

TEST_F(SchedulerTest, EveryBoundHoldsAtItsLimitAndFailsBeyondIt) {
  // One bound per row. `set` puts the field exactly on its bound when beyond is false and one step
  // over it when true; in the arithmetic the flag counts as 0 or 1.
  struct Row {
    const char* field;
    const char* bound;  // a field of the entry, or a full label when it has a '.'
    std::function<void(SchedulerConfig&, Configuration&, bool beyond)> set;
  };
  const auto bytes = [](int64_t n) { return ByteSize(n); };
  // The rows follow the order of the checks in enforceSchedulerBounds. The first violation wins
  // there, so a row's "beyond" values must pass every earlier check for the expected message to
  // appear.
  const std::vector<Row> rows = {
      {"MinProcessesLimit", "MaxProcessesLimit",
       [](SchedulerConfig& e, Configuration&, bool b) { e.MinProcessesLimit = e.MaxProcessesLimit + b; }},
      {"MaxProcesses", "MaxProcessesLimit",
       [](SchedulerConfig& e, Configuration&, bool b) { e.MaxProcesses = e.MaxProcessesLimit + b; }},
      {"MinProcesses", "MinProcessesLimit",
       [](SchedulerConfig& e, Configuration&, bool b) {
         // MaxProcesses is raised to its own limit so that MinProcesses, placed at
         // MinProcessesLimit, does not also exceed MaxProcesses and spoil the passing case.
         e.MaxProcesses = e.MaxProcessesLimit;
         e.MinProcesses = e.MinProcessesLimit + b;
       }},
      {"MinProcesses", "MaxProcesses", [](SchedulerConfig& e, Configuration&, bool b) { e.MinProcesses = e.MaxProcesses + b; }},
      {"MaxCPURequest", "MaxCPULimit",
       [](SchedulerConfig& e, Configuration&, bool b) {
         // The maximum must be positive, since the check is skipped otherwise. The request is then
         // 2 at the limit and 2.5 beyond it.
         e.MaxCPULimit = 2;
         e.MaxCPURequest = 2 + 0.5 * b;
       }},
      {"MaxMemoryRequest", "MaxMemoryLimit",
       [&](SchedulerConfig& e, Configuration&, bool b) {
         // Beyond the limit means a single byte more: 1073741825 against 1073741824.
         e.MaxMemoryLimit = bytes(kGiB);
         e.MaxMemoryRequest = bytes(kGiB + b);
       }},
      {"CPURequest", "MaxCPURequest",
       [](SchedulerConfig& e, Configuration&, bool b) {
         e.MaxCPURequest = 1;
         e.CPURequest = 1 + 0.5 * b;
       }},
      {"CPULimit", "MaxCPULimit",
       [](SchedulerConfig& e, Configuration&, bool b) {
         e.MaxCPULimit = 2;
         e.CPULimit = 2 + 0.5 * b;
       }},
      {"MemoryRequest", "MaxMemoryRequest",
       [&](SchedulerConfig& e, Configuration&, bool b) {
         e.MaxMemoryRequest = bytes(kGiB);
         e.MemoryRequest = bytes(kGiB + b);
       }},
      {"MemoryLimit", "MaxMemoryLimit",
       [&](SchedulerConfig& e, Configuration&, bool b) {
         e.MaxMemoryLimit = bytes(kGiB);
         e.MemoryLimit = bytes(kGiB + b);
       }},
      {"CPURequest", "CPULimit",
       [](SchedulerConfig& e, Configuration&, bool b) {
         e.CPULimit = 1;
         e.CPURequest = 1 + 0.5 * b;
       }},
      {"MemoryRequest", "MemoryLimit",
       [&](SchedulerConfig& e, Configuration&, bool b) {
         // Here the step is a whole GiB: a request of 8 GiB passes and one of 9 GiB fails against
         // the 8 GiB limit.
         e.MemoryLimit = bytes(8 * kGiB);
         e.MemoryRequest = bytes((8 + b) * kGiB);
       }},
      {"AMDGPULimit", "MaxAMDGPULimit",
       [](SchedulerConfig& e, Configuration&, bool b) {
         e.MaxAMDGPULimit = 2;
         e.AMDGPULimit = 2 + b;
       }},
      {"NvidiaGPULimit", "MaxNvidiaGPULimit",
       [](SchedulerConfig& e, Configuration&, bool b) {
         e.MaxNvidiaGPULimit = 2;
         e.NvidiaGPULimit = 2 + b;
       }},
      {"MemoryRequest", "9007198180999168",
       [&](SchedulerConfig& e, Configuration&, bool b) { e.MemoryRequest = bytes(kSchedulerMemoryCeiling + b); }},
      {"MemoryLimit", "9007198180999168",
       [&](SchedulerConfig& e, Configuration&, bool b) { e.MemoryLimit = bytes(kSchedulerMemoryCeiling + b); }},
      {"MaxMemoryRequest", "9007198180999168",
       [&](SchedulerConfig& e, Configuration&, bool b) { e.MaxMemoryRequest = bytes(kSchedulerMemoryCeiling + b); }},
      {"MaxMemoryLimit", "9007198180999168",
       [&](SchedulerConfig& e, Configuration&, bool b) { e.MaxMemoryLimit = bytes(kSchedulerMemoryCeiling + b); }},
      {"Applications.RuntimeSessionGrace", "TerminationTimeout",
       [](SchedulerConfig& e, Configuration& c, bool b) {
         // The only row that changes the configuration instead of the entry, which is why every
         // setter receives both. The excess is one nanosecond.
         c.Applications.RuntimeSessionGrace = Duration(halyard::Duration(e.TerminationTimeout.Get().ns + b));
       }},
  };
  // Runs every row twice, because the labels differ: the empty name adds no name part, while
  // "python-api" gives "Scheduler.python-api." as prefix.
  for (const std::string name : {"", "python-api"}) {
    const std::string prefix = name.empty() ? "Scheduler." : "Scheduler." + name + ".";
    const auto label = [&](std::string_view f) {
      // A text with a dot is already a full label and the ceiling is a bare number, so both are
      // used unchanged; "MaxProcesses" gets the entry's prefix.
      return f.find('.') != std::string_view::npos || f == "9007198180999168" ? std::string(f) : prefix + std::string(f);
    };
    for (size_t i = 0; i < rows.size(); i++) {
      SCOPED_TRACE("row " + std::to_string(i + 1) + " entry '" + name + "'");
      for (bool beyond : {false, true}) {
        // Configuration and entry are copied afresh for each case, so no row sees values left by
        // another.
        Configuration c = c_;
        // Starts from the filled server-wide entry, not an unset one, because several rows derive
        // their values from limits such as MaxProcessesLimit.
        SchedulerConfig e = GetDefaultSchedulerSettings(c);
        rows[i].set(e, c, beyond);
        std::string want = beyond ? label(rows[i].field) + " cannot be greater than " + label(rows[i].bound) : "ok";
        EXPECT_EQ(result(enforceSchedulerBounds(c, e, name)), want) << (beyond ? "beyond" : "at") << " the limit";
      }
    }
  }
}

TEST_F(SchedulerTest, UnsetLimitsCountAsMinusOne) {
  SchedulerConfig e = unsetEntry();
  e.MaxProcesses = 5;
  // MaxProcessesLimit is still -1 in this entry, and 5 is above -1. The server-wide limit does not
  // help, since the check looks at the entry alone.
  EXPECT_EQ(result(enforceSchedulerBounds(c_, e, "python-api")),
            "Scheduler.python-api.MaxProcesses cannot be greater than Scheduler.python-api.MaxProcessesLimit");
  // With everything unset the unguarded checks compare -1 with -1, which is within bounds.
  EXPECT_EQ(result(enforceSchedulerBounds(c_, unsetEntry(), "python-api")), "ok");
  // Comparisons with not-a-number are false on either side, so neither call reports an excess.
  EXPECT_EQ(result(enforceUpperBoundFloat64("a", std::nan(""), "b", 1)), "ok");
  EXPECT_EQ(result(enforceUpperBoundFloat64("a", 2, "b", std::nan(""))), "ok");
}

TEST_F(SchedulerTest, ResolutionChecksNamesAndEditionRules) {
  // The unchanged configuration must pass first; otherwise the failures below could not be put
  // down to the one field each copy changes.
  ASSERT_EQ(result(resolveSchedulerSettings(c_)), "ok");

  Configuration unknown = c_;
  unknown.Scheduler["python-nope"] = unsetEntry();
  // The text comes from the app mode parser and is passed on unchanged, without a scheduler label.
  EXPECT_EQ(result(resolveSchedulerSettings(unknown)), "Unrecognized app mode: python-nope");

  Configuration minimum = c_;
  // The non-const getter returns the stored entry, so the assignment changes the copied
  // configuration in place.
  GetDefaultSchedulerSettings(minimum).MinProcesses = 1;
  EXPECT_EQ(result(resolveSchedulerSettings(minimum)), "Scheduler.MinProcesses cannot be greater than 0");
  project::SetEditionEngine();
  // The same configuration passes on the engine edition, which shows that the edition rule alone
  // rejected it, not a bound.
  EXPECT_EQ(result(resolveSchedulerSettings(minimum)), "ok");
  // Reset at once, so the remaining checks run on the edition the test began with.
  project::SetEditionOnPremises();

  Configuration conns = c_;
  conns.Scheduler["api"].MaxConnsPerProcess = 0;
  EXPECT_EQ(result(resolveSchedulerSettings(conns)), "Scheduler.MaxConnsPerProcess must be greater than 0");

  Configuration bounds = c_;
  // Only the entry's own limit counts in the resolve step, so raising MaxProcesses alone is
  // reported under the entry's name.
  bounds.Scheduler["api"].MaxProcesses = 5;
  EXPECT_EQ(result(resolveSchedulerSettings(bounds)),
            "Scheduler.api.MaxProcesses cannot be greater than Scheduler.api.MaxProcessesLimit");
}

}  // namespace
}  // namespace halyard::config
