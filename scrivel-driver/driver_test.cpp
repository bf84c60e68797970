// The real driver run as an unprivileged account in a bundle directory,
// against our scrivel, real R and /usr/bin/python3, with stand-in R and
// render scripts where a case needs a version or an outcome Debian lacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "scrivel-driver/project.h"
#include "util/capture.h"
#include "util/exit_status.h"
#include "util/testing/fs.h"

namespace halyard::scriveldriver {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using util::testing::TempDir;
using util::testing::WriteFile;

// Serves as both the path to execute and argv[0], so the usage text and the stray-argument message
// are expected to contain it.
constexpr const char* kDriver = HALYARD_SCRIVEL_DRIVER;

// Answers the three R probes the driver makes as a given version would.
constexpr const char* kStandInR = R"(#!/bin/sh
case "$*" in
  RHOME) echo "  /opt/R/$STANDIN_R_VERSION/lib/R  " ;;
  *stowaway*) printf '%s/stowaway/lib/x86_64-pc-linux-gnu/%s\n' "$PWD" "$STANDIN_R_VERSION" ;;
  *getRversion*) printf '%s\n' "$STANDIN_R_VERSION" ;;
  *) exit 9 ;;
esac
)";

// Our scrivel, except that a bundle's render.sh replaces its render.
constexpr const char* kStandInScrivel = R"(#!/bin/sh
if [ "$1" = render ] && [ -f render.sh ]; then exec /bin/sh render.sh "$@"; fi
exec )" HALYARD_SCRIVEL_COMMAND R"( "$@"
)";

constexpr const char* kDoc = "---\ntitle: Doc\n---\n\n# Doc\n\n```{python}\nprint(6 * 7)\n```\n";

// What one driver run left behind. The code stays -1 only until run() fills it in, and log holds
// standard output and standard error merged into one text.
struct Outcome {
  int code = -1;
  std::string log;
};

// A bundle directory with the stand-ins beside it, in a temporary folder.
struct Bundle {
  Bundle() {
    ::chmod(tmp_.path().c_str(), 0755);  // the account must reach the bundle
    fs::create_directories(bundle());
    WriteFile(tmp_ / "bin/R", kStandInR, 0755);
    WriteFile(tmp_ / "bin/scrivel", kStandInScrivel, 0755);
    // Prints a line and exits 3, for the case where the environment-cache script fails in a way
    // the driver reports as an ordinary error with status 1, not as a reason to rebuild.
    WriteFile(tmp_ / "bin/python-fails", "#!/bin/sh\necho cannot wait\nexit 3\n", 0755);
    env_ = {{"PATH", "/usr/bin:/bin"}, {"HALYARD", HALYARD_SOURCE_DIR "/share"}, {"LANG", "C.UTF-8"},
            {"STANDIN_R_VERSION", "4.3.2"}};
  }

  std::string bundle() const { return tmp_ / "bundle"; }
  std::string scrivel() const { return tmp_ / "bin/scrivel"; }

  // Runs the driver in the bundle directory, by default as the nobody account, and waits up to 60
  // seconds. Changing owners and accounts needs privileges, and asRoot merely keeps the account of
  // the test itself, so the tests have to be started as root.
  Outcome run(std::vector<std::string> args, bool asRoot = false) {
    util::Command cmd;
    cmd.path = kDriver;
    cmd.args = {kDriver};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    for (const auto& [k, v] : env_) cmd.env.push_back(k + "=" + v);
    cmd.dir = bundle();
    if (!asRoot) {
      // The bundle and whatever a case's setup added were created by the test's own account, yet
      // the driver must write its configuration, backup and output there, so ownership is handed
      // over just before the start. lchown changes a link itself, which leaves targets such as
      // /usr/bin/python3 alone. The temporary folder itself is not among the entries visited,
      // hence the chmod in the constructor.
      util::testing::Account nobody = util::testing::Nobody();
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(tmp_.path(), ec)) {
        ::lchown(e.path().c_str(), nobody.uid, nobody.gid);
      }
      util::CmdAsUser(cmd, nobody.uid, nobody.gid);
    }
    util::SyncBuffer out;
    util::CaptureBuffers bufs;
    // One buffer takes both streams, so a case can look for driver messages and child output in
    // the same text.
    bufs.combined = &out;
    Status st = util::RunCaptured(cmd, std::nullopt, bufs, Duration(std::chrono::seconds(60)));
    Outcome o;
    o.log = out.String();
    // A failed status is reduced to the process's exit code, and success gives 0.
    o.code = st ? 0 : util::ExitCodeFromError(st).first;
    return o;
  }

  // The driver rendering the bundle with our scrivel into target.
  Outcome render(std::vector<std::string> extra) {
    std::vector<std::string> args{"-q", scrivel()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  TempDir tmp_;
  std::map<std::string, std::string> env_;
};


// Each case is one command line with the exit status and log text it must give. In this table 13
// goes with an R package library that is missing or incomplete, 14 with an R that is missing or of
// another version, 15 with a Python environment or version that does not fit, and 16 with a
// missing Python. Errors without a status of their own end with 1.
TEST(Driver, CommandLineAndRuntimeChecksEndWithTheirStatus) {
  // A null setup leaves the bundle as constructed. BUNDLE and BIN in args and want are replaced by
  // the real paths of the run, while absent is compared exactly as written and so must not use
  // them.
  struct Case {
    std::string name;
    std::function<void(Bundle&)> setup;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  } cases[] = {
      {"in place with an output directory", nullptr, {"-i", "-o", "x", "--r-package-manager", "x"}, 1,
       {"[halyard-scrivel] Error: Cannot use an output directory when rendering in-place\n"}, {"Running on host"}},
      {"unknown R package manager", nullptr, {"--r-package-manager", "x"}, 1,
       {"Error: Invalid value \"x\" given for the R package manager"}, {"Running on host"}},
      {"unknown Python environment manager", nullptr, {"--py-env-manager", "conda"}, 1,
       {"Error: Invalid value \"conda\" given for the Python environment manager"}, {}},
      {"stray argument", nullptr, {"-i", "extra"}, 1,
       {std::string("Error: Incorrect number of arguments. Try '") + kDriver + " --help' for more information."}, {}},
      {"unknown option", nullptr, {"-bogus"}, 1,
       {"flag provided but not defined: -bogus", "Orvane Halyard Scrivel driver.", "\nOptions:\n",
        "Use the named R package manager. (default \"stowaway\")"},
       {"Running on host"}},
      {"help", nullptr, {"--help"}, 0, {std::string("Usage: ") + kDriver + " <args>\n"}, {"Error"}},
      {"missing R", nullptr, {"-r", "/nowhere/R"}, 14,
       {"Using R: /nowhere/R", "The R binary is missing. This may indicate that Orvane Halyard needs to be restarted."},
       {"Program exit code"}},
      {"R of another version", nullptr, {"-r", "BIN/R", "-rv", "4.3.1", "-v"}, 14,
       {"R version: 4.3.2",
        "The R installation was expected to have version 4.3.1 but is reporting version 4.3.2; the R installation may "
        "have changed.",
        "Program exit code: 14"},
       {"R_HOME"}},
      {"unknown R version, no stowaway library", nullptr, {"-r", "BIN/R", "-rv", "unknown"}, 13,
       {"Configuring PATH='BIN:/usr/bin:/bin'", "Configuring R_HOME=/opt/R/4.3.2/lib/R\n",
        "Running content using its stowaway R library\n[",
        "The stowaway/lib directory is missing; exiting to trigger rebuild."},
       {}},
      {"stowaway link to a deleted package",
       [](Bundle& t) {
         std::string lib = t.bundle() + "/stowaway/lib/x86_64-pc-linux-gnu/4.3.2";
         // An ordinary directory and a link whose target exists both count as installed. Only
         // "gone", whose target is never created, may be listed, and the expected message allows
         // no other name between "not installed:" and "; exiting".
         fs::create_directories(lib + "/plain");
         fs::create_directories(t.tmp_ / "cache/kept");
         fs::create_symlink(t.tmp_ / "cache/kept", lib + "/kept");
         fs::create_symlink(t.tmp_ / "cache/gone", lib + "/gone");
         // Seen from the link's own folder the target would be lib/.../4.3.2/stowaway, which does
         // not exist. The case expects it to pass because the bundle has a stowaway directory,
         // which pins that relative targets are looked up from the working directory.
         fs::create_symlink("stowaway", lib + "/relative-to-bundle");  // a directory of the working directory
       },
       {"-r", "BIN/R"}, 13,
       {"The following packages are not installed: BUNDLE/stowaway/lib/x86_64-pc-linux-gnu/4.3.2/gone; exiting to "
        "trigger rebuild."},
       {"kept;", "relative-to-bundle;"}},
      {"R with its stowaway library and the bundle's Python environment",
       [](Bundle& t) {
         t.env_.erase("R_LIBS");
         // The library is complete here, so the run gets past the package check and R_LIBS must be
         // set to this very directory.
         std::string lib = t.bundle() + "/stowaway/lib/x86_64-pc-linux-gnu/4.3.2";
         fs::create_directories(lib + "/plain");
         fs::create_directories(t.tmp_ / "cache/kept");
         fs::create_symlink(t.tmp_ / "cache/kept", lib + "/kept");
         fs::create_directories(t.bundle() + "/python/env/bin");
         // The environment's interpreter is a link to the real one. The expected PATH holds, from
         // the front, this bin directory, the directory of -p, the directory of -r and then the
         // original value, so the bundle's own Python is found first.
         fs::create_symlink("/usr/bin/python3", t.bundle() + "/python/env/bin/python");
       },
       {"-r", "BIN/R", "-p", "/usr/bin/python3", "-i", "-cv", "2026.12.0"}, 0,
       {"Halyard version: 2026.12.0", "Configuring R_LIBS='BUNDLE/stowaway/lib/x86_64-pc-linux-gnu/4.3.2'\n",
        "Configuring PATH='BUNDLE/python/env/bin:/usr/bin:BIN:/usr/bin:/bin'",
        "Configuring SCRIVEL_PYTHON=BUNDLE/python/env/bin/python", "Configuring RETICULATE_PYTHON=BUNDLE/python/env/bin/python",
        "Rendered in-place; results are in the current working directory"},
       {"not installed"}},
      {"missing Python", nullptr, {"-p", "/nowhere/python3"}, 16, {"The Python binary is missing."}, {}},
      {"bundle environment never built", nullptr, {"-p", "/usr/bin/python3"}, 15,
       {"Running content using Python from the virtual environment\n[", "Using bundle Python: BUNDLE/python/env/bin/python",
        "has no interpreter", "Python environment was not successfully built; exiting to trigger rebuild."},
       {}},
      {"environment-cache script failing otherwise", nullptr, {"-p", "BIN/python-fails"}, 1,
       {"[halyard-scrivel] cannot wait\n", "Error: venvcache.py waitenv failed: exit status 3"}, {}},
      {"Python of another version", nullptr, {"-p", "/usr/bin/python3", "--py-env-manager", "none", "-pv", "3.0.0"}, 15,
       {"Python environment was built against Python 3.0.0 while the current Python version is 3."}, {}},
      {"bare Python name, no R",
       [](Bundle& t) {
         // Removing the variable brings out the "(unset)" form in the log.
         t.env_.erase("LANG");
         fs::create_symlink("/usr/bin/python3", t.bundle() + "/python3");  // a bare name is checked where it stands
       },
       {"-p", "python3", "--py-env-manager", "none", "-i"}, 0,
       {"Skipping PATH configuration from python3.", "Using Python: python3", "Configuring SCRIVEL_PYTHON=python3",
        "LANG: (unset)", "Rendered in-place"},
       {"RETICULATE_PYTHON", "Configuring PATH", "Program exited normally."}},
  };
  // A new Bundle for each case keeps links, libraries and rendered output of one case from
  // deciding the next.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle b;
    WriteFile(b.bundle() + "/doc.kvd", kDoc);
    if (c.setup) c.setup(b);
    // Replaces placeholders until none is left, so a replacement must not contain its own
    // placeholder or the loop would not end. BUNDLE is expanded first, which means the BIN pass
    // also scans the inserted bundle path.
    auto expand = [&](std::string s) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"BUNDLE", b.bundle()}, {"BIN", b.tmp_ / "bin"}}) {
        for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
      }
      return s;
    };
    std::vector<std::string> args{"-q", b.scrivel()};
    for (const std::string& a : c.args) args.push_back(expand(a));
    Outcome o = b.run(args);
    EXPECT_EQ(o.code, c.code) << o.log;
    for (const std::string& w : c.want) EXPECT_THAT(o.log, HasSubstr(expand(w)));
    // Mostly guards against the driver going on after it should have stopped, for example "Running
    // on host" after a refused option. "Program exited normally." is a debug line and must stay
    // out when -v is not given.
    for (const std::string& a : c.absent) EXPECT_THAT(o.log, Not(HasSubstr(a)));
  }
}

// The log is compared whole and not by substring, so any line written before the refusal fails the
// test.
TEST(Driver, RefusesRootBeforeAnyBreadcrumb) {
  Bundle b;
  Outcome o = b.run({"-q", b.scrivel()}, /*asRoot=*/true);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.log, "[halyard-scrivel] Error: Not allowed to run as root\n");
}

}  // namespace
}  // namespace halyard::scriveldriver

namespace halyard::scriveldriver {
namespace {

// Before rewriting _scrivel.yml the driver keeps the earlier content in _scrivel.yml.orig. A
// project that already declares its output directory is neither rewritten nor backed up, and a
// bundle without a configuration gets an empty backup. The null project fails after its backup was
// made, with the configuration still as it was.
TEST(DriverProject, ConfigurationIsRewrittenFromOneBackup) {
  // Two values look alike but differ: "" in wantBackup demands a backup that exists and is empty,
  // while "-" demands that there is none.
  struct Case {
    std::string name;
    std::string config;  // "" for none
    std::vector<std::string> args;
    int code;
    std::string wantBackup;  // "-" for none
    std::vector<std::string> wantConfig;
    std::string wantLog;
  } cases[] = {
      {"document without a project", "", {"-f", "doc.kvd"}, 0, "", {"output-dir: _output", "render:\n    - doc.kvd"},
       "Recording default target: doc.html"},
      {"document without a project, in place", "", {"-f", "doc.kvd", "-i"}, 0, "", {"render:\n    - doc.kvd"},
       "Rendered in-place"},
      {"project without a project member", "title: Kept\nformat:\n  html: {toc: true}\n", {}, 0,
       "title: Kept\nformat:\n  html: {toc: true}\n", {"title: Kept", "toc: true", "output-dir: _output"},
       "results are in _output"},
      {"project declaring its output", "project:\n  output-dir: site\n", {}, 0, "-", {"output-dir: site"},
       "results are in site"},
      {"declared output rendered in place", "project:\n  output-dir: site\n", {"-i"}, 1, "-", {"output-dir: site"},
       "Error: cannot render in-place when the project has a declared output directory: site"},
      {"null project", "project:\nx: 1\n", {"-f", "doc.kvd"}, 1, "project:\nx: 1\n", {"project:\nx: 1\n"},
       "Error: unexpected YAML project structure: not a map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle b;
    WriteFile(b.bundle() + "/doc.kvd", kDoc);
    // An unusual mode, so that a rewrite falling back to default permissions shows up in the mode
    // check at the end.
    if (!c.config.empty()) WriteFile(b.bundle() + "/_scrivel.yml", c.config, 0640);
    Outcome o = b.render(c.args);
    EXPECT_EQ(o.code, c.code) << o.log;
    EXPECT_THAT(o.log, HasSubstr(c.wantLog));
    std::string backup = b.bundle() + "/_scrivel.yml.orig";
    if (c.wantBackup == "-") {
      EXPECT_FALSE(fs::exists(backup));
    } else {
      EXPECT_EQ(util::testing::ReadFile(backup), c.wantBackup);
    }
    // Read after failing runs as well, because those must leave the user's text in place.
    std::string config = util::testing::ReadFile(b.bundle() + "/_scrivel.yml");
    for (const std::string& w : c.wantConfig) EXPECT_THAT(config, HasSubstr(w));
    // Only a file that existed before has a mode to keep; where the driver created the
    // configuration, its mode is left open.
    if (!c.config.empty() && c.code == 0) {
      EXPECT_EQ(util::testing::LstatOrDie(b.bundle() + "/_scrivel.yml").st_mode & 0777, 0640u);
    }
  }
}

// With only the backup present, the driver still takes it as the starting text. A list cannot hold
// a project member, so the run must stop without creating a configuration and without touching the
// backup.
TEST(DriverProject, ABackupWhoseTopLevelIsAListStopsTheRun) {
  Bundle b;
  WriteFile(b.bundle() + "/doc.kvd", kDoc);
  WriteFile(b.bundle() + "/_scrivel.yml.orig", "- a\n- b\n");
  Outcome o = b.render({"-f", "doc.kvd"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.log, HasSubstr("[halyard-scrivel] Error: unexpected top-level YAML structure: not a map\n"));
  EXPECT_FALSE(fs::exists(b.bundle() + "/_scrivel.yml"));
  EXPECT_EQ(util::testing::ReadFile(b.bundle() + "/_scrivel.yml.orig"), "- a\n- b\n");
}

// The backup is made once and stays the source of later rewrites, so settings the driver added in
// one run do not pile up in the next. A configuration edited in between is replaced as long as it
// declares no output directory.
TEST(DriverProject, ASecondRunStartsAgainFromTheBackup) {
  Bundle b;
  WriteFile(b.bundle() + "/doc.kvd", kDoc);
  WriteFile(b.bundle() + "/_scrivel.yml", "title: First\n");
  // An assertion that ends the test, since without a successful first run there is no backup for
  // the rest to examine.
  ASSERT_EQ(b.render({}).code, 0);
  // Overwrites the rewritten configuration, and with it the output-dir member the first run had
  // added.
  WriteFile(b.bundle() + "/_scrivel.yml", "title: Changed\n");
  // The target is never created. It is examined only after the render, so the configuration has
  // been rewritten by the time the run fails.
  Outcome o = b.render({"-o", b.tmp_ / "target"});
  EXPECT_EQ(util::testing::ReadFile(b.bundle() + "/_scrivel.yml.orig"), "title: First\n");
  // The changed file declares no output, so it is rewritten from the backup.
  EXPECT_THAT(util::testing::ReadFile(b.bundle() + "/_scrivel.yml"), HasSubstr("title: First"));
  EXPECT_NE(o.code, 0);  // the target does not exist
  EXPECT_THAT(o.log, HasSubstr("Error: lstat " + b.tmp_ / "target" + ": no such file or directory"));
}

// A scripted render sets the outcome, and the checks follow what the driver makes of it. A failing
// render passes its status on: "exit 2" gives 2, and a kill by signal 9 gives 137, which is 128 +
// 9.
TEST(DriverProject, RenderOutcomesAndTheCopyIntoTheTarget) {
  // index says whether _output/.index must exist in the bundle, not in the target. It is written
  // before the metadata check and the copy, which is why several failing cases still expect it.
  struct Case {
    std::string name;
    std::string renderScript;  // the render's stand-in
    std::string target;        // "dir", "file", "link" or "missing"
    int code;
    std::vector<std::string> wantLog;
    std::vector<std::string> wantTarget;  // files expected in the target
    bool index;
  } cases[] = {
      {"render exiting 2", "exit 2\n", "dir", 2, {"Running 'scrivel render'"}, {}, false},
      {"render killed", "kill -9 $$\n", "dir", 137, {}, {}, false},
      {"output copied with its index and metadata",
       "mkdir -p _output/sub && echo a > _output/about.html && echo i > _output/index.html && "
       "echo r > _output/sub/report.pdf && chmod 0750 _output/sub && "
       "echo '{\"hlx_email_attachments\":[\"sub/report.pdf\"]}' > _output/.output_metadata.json\n",
       "dir", 0,
       {"Recording default target: index.html", "Successfully validated output metadata", "Copying results from _output to "},
       {".index", ".output_metadata.json", "about.html", "index.html", "sub/report.pdf"}, true},
      {"metadata naming a file outside",
       "mkdir -p _output && echo i > _output/index.html && "
       "echo '{\"hlx_output_files\":[\"../doc.kvd\"]}' > _output/.output_metadata.json\n",
       "dir", 1,
       {"Field hlx_output_files: invalid file ../doc.kvd: path must be under output directory",
        "Error: Failed to validate output metadata"},
       {}, true},
      {"output holding a link", "mkdir -p _output && echo a > _output/a.html && ln -s a.html _output/b-link && echo c > _output/c.html\n",
       "dir", 1, {"Error: cannot handle file _output/b-link of type L---------"}, {"a.html"}, true},
      {"only a directory as output", "mkdir -p _output/sub\n", "dir", 1,
       {"Error: cannot determine default target: _output"}, {}, false},
      {"target is a file", "mkdir -p _output && echo x > _output/x.html\n", "file", 1, {": not a directory"}, {}, true},
      {"target is a link to a directory", "mkdir -p _output && echo x > _output/x.html\n", "link", 1,
       {": not a directory"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle b;
    WriteFile(b.bundle() + "/doc.kvd", kDoc);
    // The script runs with the bundle as its working directory, so its relative _output paths land
    // where the driver looks for results.
    WriteFile(b.bundle() + "/render.sh", c.renderScript);
    std::string target = b.tmp_ / "target";
    fs::create_directories(b.tmp_ / "real-target");
    if (c.target == "dir") fs::create_directories(target);
    if (c.target == "file") WriteFile(target, "");
    // The link leads to a usable directory and must be refused all the same, which shows that the
    // target itself is examined and not what it points to.
    if (c.target == "link") fs::create_directory_symlink(b.tmp_ / "real-target", target);
    Outcome o = b.render({"-o", target});
    EXPECT_EQ(o.code, c.code) << o.log;
    for (const std::string& w : c.wantLog) EXPECT_THAT(o.log, HasSubstr(w));
    EXPECT_EQ(fs::exists(b.bundle() + "/_output/.index"), c.index);
    for (const std::string& f : c.wantTarget) EXPECT_TRUE(fs::exists(target + "/" + f)) << f;
    // The names put the link between two files in sorted order, so a.html arrives, b-link stops
    // the copy and c.html must be missing. What was copied before the failure stays in the target.
    if (c.name == "output holding a link") {
      EXPECT_FALSE(fs::exists(target + "/c.html"));  // the copy stops at the link
    }
    // about.html sorts before index.html, so the recorded name shows that the index file is
    // preferred. The mode 0750, set by the render script, shows that directory permissions are
    // carried over.
    if (c.index && c.code == 0) {
      EXPECT_EQ(util::testing::ReadFile(target + "/.index"), "index.html");
      EXPECT_EQ(util::testing::LstatOrDie(target + "/sub").st_mode & 07777, 0750u);
    }
  }
}

// Calls the function directly on a prepared directory. A file sharing its stem with the rendered
// document wins, so doc.pdf beats index.html for doc.kvd; next comes an index file, even
// index.txt, then an HTML file, then what is left. Names are matched with regard to case, which is
// why Index.HTML loses to z.html.
TEST(DetermineDefaultTarget, PrefersTheRenderedFileThenIndexThenHTML) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> filenames;
    std::string want;
  } cases[] = {
      {{"about.html", "index.html", "report.pdf"}, {}, "index.html"},
      {{"doc.pdf", "doc.html", "index.html"}, {"doc.kvd"}, "doc.html"},
      {{"doc.pdf", "index.html"}, {"doc.kvd"}, "doc.pdf"},
      {{"doc.html"}, {"sub/doc.kvd"}, "doc.html"},  // a directory part never matches; the first HTML does
      {{"a.html", "b.html"}, {}, "a.html"},
      {{"data.csv", "index.txt"}, {}, "index.txt"},
      {{"data.csv"}, {}, "data.csv"},
      {{"Index.HTML", "z.html"}, {}, "z.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir tmp;
    for (const std::string& f : c.files) WriteFile(tmp / f, "x");
    // Two decoys that must not be chosen: a directory with a promising name, and a link that sorts
    // ahead of the files. In the cases without data.csv the link also dangles.
    fs::create_directories(tmp / "index.html.d");
    fs::create_symlink("data.csv", tmp / "0-link");
    Result<std::string> got = DetermineDefaultTarget(tmp.path(), c.filenames);
    // A failure puts its message in place of the name, so the mismatch shows the reason.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace halyard::scriveldriver
