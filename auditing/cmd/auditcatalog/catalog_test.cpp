/*
 * Checks the audit catalogue at two levels. The AuditCatalogTest cases call the library directly
 * and compare groups, event numbers, field names and diff names with fixed expectations. The
 * AuditCatalogProgramTest cases run the built program on small templates and compare exit status,
 * both output streams and the files written. A change to the event table or to a sample record's
 * log fields usually needs matching changes in the expectations here.
 */
#include "auditing/cmd/auditcatalog/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "cmd/testing/program.h"
#include "util/testing/built_program.h"
#include "util/testing/fs.h"

namespace halyard::auditcatalog {
namespace {

using ::testing::HasSubstr;

// The result points into catalog and is valid only as long as that vector lives unchanged. An
// unknown name gives null, which callers must assert against before use.
const auditEvent* findEvent(const std::vector<eventsGroup>& catalog, std::string_view name) {
  for (const eventsGroup& g : catalog) {
    for (const auditEvent& e : g.Events) {
      if (e.Name == name) return &e;
    }
  }
  return nullptr;
}

TEST(AuditCatalogTest, GroupsHoldTheDocumentedActionsInOrder) {
  std::vector<eventsGroup> catalog = auditingDocumentation();
  // The sizes add up to the 94 events checked at the end of the test, so adding an event means
  // changing both its group's count and the total.
  const std::vector<std::pair<std::string, size_t>> want = {
      {"User events", 25},
      {"Group events", 5},
      {"Content events", 33},
      {"Content permission events", 6},
      {"Git events", 5},
      {"Scheduled content events", 3},
      {"Tag/category events", 7},
      {"Python environment events", 1},
      {"Execution environment events", 3},
      {"Runtime cache deletion events", 1},
      {"Execution environment permission events", 2},
      {"OAuth server events", 3},
  };
  // This has to be an assertion and not an expectation, because the loop below indexes catalog by
  // the positions of want.
  ASSERT_EQ(catalog.size(), want.size());
  std::set<int> seen;
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(catalog[i].Name, want[i].first);
    EXPECT_EQ(catalog[i].Events.size(), want[i].second);
    for (const auditEvent& e : catalog[i].Events) {
      // The set spans all groups, so an action number listed in two groups fails here as well as
      // one repeated within a group.
      EXPECT_TRUE(seen.insert(e.Id).second) << e.Id;
      EXPECT_EQ(e.Name, store::actionDetails()[static_cast<size_t>(e.Id)].Name);
      EXPECT_EQ(e.Description, store::actionDetails()[static_cast<size_t>(e.Id)].Documentation);
      for (const char* common : {"action", "actor_description", "entry_id", "level", "msg", "time", "type"}) {
        // A count of exactly one also catches a sample record that starts to give one of the
        // common names itself.
        EXPECT_EQ(std::count(e.Fields.begin(), e.Fields.end(), common), 1) << e.Name << " " << common;
      }
      EXPECT_TRUE(std::is_sorted(e.Fields.begin(), e.Fields.end())) << e.Name;
    }
  }
  EXPECT_EQ(seen.size(), 94u);
  // Numbers 0 to 96 are 97 values; without these three, 94 remain, which matches the size above.
  for (int absent : {40, 49, 56}) EXPECT_EQ(seen.count(absent), 0u) << absent;
  EXPECT_EQ(catalog.front().Events.front().Id, 0);
  EXPECT_EQ(catalog.back().Events.back().Id, 96);
}

TEST(AuditCatalogTest, FieldsComeFromTheSampleObjectsAndChanges) {
  std::vector<eventsGroup> catalog = auditingDocumentation();
  const std::vector<std::string> common = {"action", "actor_description", "entry_id", "level", "msg", "time", "type"};
  // Builds a full expected list from the names special to one event. It sorts because the
  // comparison below is order sensitive and the catalogue's fields are sorted.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), common.begin(), common.end());
    std::sort(extra.begin(), extra.end());
    return extra;
  };
  struct Case {
    std::string event;
    std::vector<std::string> want;
  };
  // The events without actor_guid are those logged for the system actor. For edit_api_key the list
  // is two actor names, four diff names and the seven common ones, 13 in all.
  const Case cases[] = {
      {"add_user", with({"actor_guid", "actor_id", "actor_role", "user_guid", "user_id", "user_role"})},
      {"remove_user", with({"actor_id", "actor_role", "user_guid", "user_id", "user_role"})},
      {"edit_api_key", with({"actor_id", "actor_role", "new_user_id", "new_user_role", "previous_user_id",
                             "previous_user_role"})},
      {"remove_rendering", with({"actor_id", "actor_role"})},
      {"remove_python_environment", with({"actor_id", "actor_role"})},
      {"update_tag", with({"actor_guid", "actor_id", "actor_role", "new_name", "new_parent_id", "previous_name",
                           "previous_parent_id", "tag_id", "tag_name"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    const auditEvent* e = findEvent(catalog, c.event);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Fields, c.want);
  }

  // Two samples of this event, the app and the vanity, both give the content names, and the
  // catalogue keeps such duplicates instead of merging them.
  const auditEvent* vanity = findEvent(catalog, "update_vanity");
  ASSERT_NE(vanity, nullptr);
  for (const char* twice : {"content_guid", "content_id"}) {
    EXPECT_EQ(std::count(vanity->Fields.begin(), vanity->Fields.end(), twice), 2) << twice;
  }
  const auditEvent* kill = findEvent(catalog, "register_kill_job_order");
  ASSERT_NE(kill, nullptr);
  EXPECT_THAT(kill->Fields, ::testing::IsSupersetOf({"job_host", "job_id", "job_key", "job_pid"}));
  // The superset match above accepts extra names, so the absence of this one needs its own check.
  EXPECT_THAT(kill->Fields, ::testing::Not(::testing::Contains("job_remote_id")));
}

TEST(AuditCatalogTest, DiffGeneratorsNameEveryChangedField) {
  std::vector<eventsGroup> catalog = auditingDocumentation();
  struct Case {
    std::string event;
    std::vector<std::string> changed;
  };
  // These are log field names, which can differ from the record's members: ActiveRenderingId is
  // logged as rendering_id and Timezone as time_zone.
  const Case cases[] = {
      {"edit_user", {"email", "username", "first_name", "last_name", "user_role"}},
      {"edit_group", {"owner_id", "name"}},
      {"edit_application",
       {"access_type", "connection_timeout", "read_timeout", "init_timeout", "idle_timeout", "max_processes",
        "min_processes", "max_conns_per_process", "load_factor", "name", "title", "description"}},
      {"edit_variant", {"owner_id"}},
      {"promote_variant", {"rendering_id"}},
      {"update_git_repo", {"repository_url", "branch", "content_path", "enabled"}},
      {"update_schedule", {"schedule", "time_zone", "start_time", "next_run"}},
      {"update_execution_environment",
       {"title", "description", "cluster_name", "name", "environment_type", "matching", "supervisor"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    const auditEvent* e = findEvent(catalog, c.event);
    ASSERT_NE(e, nullptr);
    size_t diffNames = 0;
    for (const std::string& f : e->Fields) diffNames += f.starts_with("previous_") || f.starts_with("new_");
    // Each changed field gives one previous_ and one new_ name, so the 12 fields of
    // edit_application must give 24. Together with the lookups below, the count rules out diff
    // names that are not listed.
    EXPECT_EQ(diffNames, 2 * c.changed.size());
    for (const std::string& name : c.changed) {
      EXPECT_THAT(e->Fields, ::testing::Contains("previous_" + name));
      EXPECT_THAT(e->Fields, ::testing::Contains("new_" + name));
    }
  }
}

TEST(AuditCatalogTest, TemplateIsNamedAfterThePathsLastElement) {
  // The edge cases are a trailing slash, which is ignored, an empty path, which gives ".", and a
  // path of slashes only, which gives "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"docs/page.tmpl", "page.tmpl"}, {"page.tmpl", "page.tmpl"}, {"a/b/", "b"}, {"", "."}, {"///", "/"}};
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(templateName(path), want);
  }
}

TEST(AuditCatalogProgramTest, CommandLineWritesOrRefuses) {
  util::testing::TempDir dir;
  util::testing::WriteFile(dir / "groups.tmpl", "{{range .Catalog}}{{.Name}}\n{{end}}");
  util::testing::WriteFile(dir / "ids.tmpl",
                           "{{range .Catalog}}{{range .Events}}{{.Id}} {{end}}{{end}}");
  // The unknown field comes after the loop, so execution fails only once all group names have been
  // written.
  util::testing::WriteFile(dir / "missing.tmpl", "{{range .Catalog}}{{.Name}}\n{{end}}{{.Nope}}");
  const std::string groups =
      "User events\nGroup events\nContent events\nContent permission events\nGit events\nScheduled content "
      "events\nTag/category events\nPython environment events\nExecution environment events\nRuntime cache deletion "
      "events\nExecution environment permission events\nOAuth server events\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::string file = "";  // written in dir, read back when set
    std::string fileWant = "";
  };
  // Options must precede the template: with "-o" after it, the parser leaves three arguments and
  // the command refuses. Only a bare "-" means standard output, so "./-" creates a file of that
  // name. The failing missing.tmpl case expects partial.md to keep what was written before the
  // error. The ids.md case leaves file empty because its content is checked after the loop.
  const Case cases[] = {
      {{}, 1, "", "Error: Need a command; 'render' being the only one available at the moment.\n"},
      {{"list"}, 1, "", "Error: Unknown command: list\n"},
      {{"render"}, 1, "", "Error: Specify exactly one markdown template.\n"},
      {{"render", "a.tmpl", "b.tmpl"}, 1, "", "Error: Specify exactly one markdown template.\n"},
      {{"render", "groups.tmpl", "-o", "out.md"}, 1, "", "Error: Specify exactly one markdown template.\n"},
      {{"render", "groups.tmpl"}, 0, groups, ""},
      {{"render", "-o", "-", "groups.tmpl"}, 0, groups, ""},
      {{"render", "-o", "out.md", "groups.tmpl"}, 0, "", "", "out.md", groups},
      {{"render", "-o", "./-", "groups.tmpl"}, 0, "", "", "-", groups},
      {{"render", "-o", "ids.md", "ids.tmpl"}, 0, "", "", "", ""},
      {{"render", "-o", "partial.md", "missing.tmpl"}, 1, "",
       "Error: Unable to render: template: missing.tmpl:2:9: executing \"missing.tmpl\" at <.Nope>: can't evaluate "
       "field Nope\n",
       "partial.md", groups},
      {{"render", "nothere.tmpl"}, 1, "", "Error: Unable to render: open nothere.tmpl: no such file or directory\n"},
      {{"render", "-o", "nodir/out.md", "groups.tmpl"}, 1, "",
       "Error: Unable to open output file: open nodir/out.md: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The program runs in the temporary directory, so the relative template and output names in
    // the cases resolve there.
    cmdtest::ProgramRun r = cmdtest::RunProgram(AUDITCATALOG_BINARY, c.args, "", {}, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (!c.file.empty()) {
      EXPECT_EQ(util::testing::ReadFile(dir / c.file), c.fileWant);
    }
  }
  // The numbers appear in catalogue order, not sorted: 48 follows 3 in the first group. The
  // template puts a space after each number, hence the trailing space in both checks.
  std::string ids = util::testing::ReadFile(dir / "ids.md");
  EXPECT_TRUE(ids.starts_with("0 1 2 3 48 ")) << ids;
  EXPECT_TRUE(ids.ends_with(" 94 95 96 ")) << ids;
}

TEST(AuditCatalogProgramTest, HelpAndBadOptionsGoThroughTheOptionParser) {
  cmdtest::ProgramRun help = cmdtest::RunProgram(AUDITCATALOG_BINARY, {"render", "-h"}, "", {});
  EXPECT_EQ(help.status, 0);
  // The expected text starts with a space because the path of the program, which varies by build,
  // stands before it.
  EXPECT_THAT(help.err, HasSubstr(" render [-o OUTPUT-FILE] TEMPLATE-FILE\nInject auditing events catalog"));
  cmdtest::ProgramRun top = cmdtest::RunProgram(AUDITCATALOG_BINARY, {"-x"}, "", {});
  // Status 2 marks a command line the option parser rejects, as opposed to 1 for errors the
  // program reports itself.
  EXPECT_EQ(top.status, 2);
  EXPECT_THAT(top.err, HasSubstr("\nCommands:\n render    Render configuration information into a template.\n"));
  cmdtest::ProgramRun noValue = cmdtest::RunProgram(AUDITCATALOG_BINARY, {"render", "-o"}, "", {});
  EXPECT_EQ(noValue.status, 2);
}

}  // namespace
}  // namespace halyard::auditcatalog
