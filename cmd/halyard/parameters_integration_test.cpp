// Parameterised content on the real server: with the feature on, deploying
// a notebook runs one sandboxed extraction job that leaves the controls of
// its parameters cell in the bundle; with it off none runs; an extraction
// that hangs ends the deployment after the Python build limit. A
// parameterised document's configuration page runs as an R job behind the
// proxy, and what it saves becomes the variant's overrides once the
// process retires.
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "cmd/halyard/integration_fixture.h"
#include "util/nlohmann_json.h"

namespace hyit {
namespace {

// Tests start a server process on a config of their own, deploy a bundle through SetUpPublishing
// and Deploy, and judge the outcome from outside. Evidence comes from the deployment's output, the
// jobs table read with the sqlite3 shell, and files below root_/data. Bundles are built below the
// same root_. Steps run in order: the server must be up before publishing is set up, and the
// deployment must have finished before the database or files are read. Each test that gets past
// its setup closes by checking that the server process still runs.
const std::string kNotebookConfig = kPublishingConfig + "[Python]\nEnabled = true\nExecutable = /usr/bin/python3\n";

// cat adds no newline and stderr is dropped, so this is the bare version for a manifest. An R that
// does not run leaves it empty, which the configuration page test takes as a reason to skip.
std::string rVersion() { return capture("/usr/bin/Rscript -e 'cat(as.character(getRversion()))' 2>/dev/null"); }

std::string pythonVersion() {
  std::string v = capture("/usr/bin/python3 -c 'import platform; print(platform.python_version())'");
  // print ends its line, and a newline would end up in the manifest's version. With no newline,
  // find gives npos and substr keeps the whole text, so empty output stays empty.
  return v.substr(0, v.find('\n'));
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Matches do not overlap, as the search resumes behind the last one: "aa" in "aaaa" is found at
  // 0 and 2, giving 2. what must not be empty, or the position would never advance.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class ParametersIntegration : public ResolvedServer {
 protected:
  // A gzipped bundle of a notebook whose cell tagged "parameters" holds
  // assignments, with an empty requirements file; its path.
  std::string notebookBundle(const std::string& name, const std::string& parametersCell) {
    // Only the first cell carries the tag; the second just uses year. The empty metadata is
    // spelled json::object() because a bare {} would become null.
    const nlohmann::json notebook = {
        {"cells",
         {{{"cell_type", "code"}, {"source", parametersCell}, {"metadata", {{"tags", {"parameters"}}}}},
          {{"cell_type", "code"}, {"source", "print(year)"}, {"metadata", nlohmann::json::object()}}}},
        {"metadata", nlohmann::json::object()},
        {"nbformat", 4},
        {"nbformat_minor", 5}};
    // The version is asked of /usr/bin/python3, the same interpreter kNotebookConfig gives the
    // server, so the two agree on any host.
    const nlohmann::json manifest = {
        {"version", 1},
        {"metadata", {{"appmode", "jupyter-static"}, {"entrypoint", "sales.ipynb"}}},
        {"python",
         {{"version", pythonVersion()}, {"package_manager", {{"name", "pip"}, {"package_file", "requirements.txt"}}}}}};
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.json") << manifest.dump();
    std::ofstream(dir / "sales.ipynb") << notebook.dump();
    // Writing nothing still creates the file, which tar is told to pack by name. Each stream here
    // is a temporary, closed at the end of its statement, so the contents are on disk before tar
    // reads them.
    std::ofstream(dir / "requirements.txt") << "";
    const std::string out = (root_ / (name + ".tar.gz")).string();
    // -C with bare names puts the files at the archive's root, without the folder. This is EXPECT
    // because ASSERT returns no value and cannot be used in a function that returns a string.
    EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + " manifest.json sales.ipynb requirements.txt"), 0);
    return out;
  }
  std::string sql(const std::string& query) {
    // The server has the database open too, so the shell waits up to 5 seconds for a lock instead
    // of failing at once. The query stands inside double quotes on a shell command line: it may
    // hold single quotes, but no double quotes, dollar signs or backticks.
    std::string out = capture("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() + " \"" +
                              query + "\"");
    return out.substr(0, out.find('\n'));
  }
  // The stored controls of every bundle, by path.
  std::vector<std::string> controlsFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    // With ec given, a folder that does not exist yields an empty walk rather than an exception.
    // The order of the paths found is unspecified.
    for (const auto& e : fs::recursive_directory_iterator(root_ / "data/apps", ec)) {
      if (e.path().filename() == ".controls.json") out.push_back(e.path().string());
    }
    return out;
  }
  void expectAlive(ServerProcess& p) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it has ended.
    EXPECT_EQ(::waitpid(p.Pid(), &status, WNOHANG), 0) << "the server ended\n" << p.Output();
  }
};

TEST_F(ParametersIntegration, DeployingANotebookLeavesTheControlsOfItsParameters) {
  ServerProcess p({"--config", writeConfig(kNotebookConfig + "[Server]\nNewParameterizationEnabled = true\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const auto d = s->Deploy(R"({"name":"sales","access_type":"logged_in"})",
                           notebookBundle("sales", "region = 'west'\nyear = 2024\nregions = ['west', 'east']\n"
                                                   "start = '2024-05-01'\nshow = False\n"));
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << "\n" << p.Output();
  // The output and the jobs table are counted separately, so a second extraction would show even
  // if it left the same file behind. The text is matched letter for letter.
  EXPECT_EQ(count(d.output, "Staring parameters extraction process"), 1u) << d.output;
  EXPECT_EQ(sql("SELECT count(*) FROM jobs WHERE tag = 'ctrl_extraction'"), "1");

  const auto files = controlsFiles();
  // Fatal, because files[0] is read next.
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  const nlohmann::json controls = nlohmann::json::parse(in);
  // The value's form picks the control: 'west' gives a text input, but '2024-05-01', also a
  // string, a date picker; a list gives a multiple select and False a checkbox. Arrays compare in
  // order, so the controls must follow the cell's assignments.
  const nlohmann::json want = {
      {{"name", "region"}, {"type", "textinput"}, {"value", "west"}},
      {{"name", "year"}, {"type", "number"}, {"value", 2024}},
      {{"name", "regions"}, {"type", "select"}, {"multiple", true}, {"value", {"west", "east"}}},
      {{"name", "start"}, {"type", "datepicker"}, {"value", "2024-05-01"}},
      {{"name", "show"}, {"type", "checkbox"}, {"value", false}},
  };
  EXPECT_EQ(controls["parameters"], want) << controls.dump();
  expectAlive(p);
}

TEST_F(ParametersIntegration, WithTheFeatureOffNoExtractionRuns) {
  ServerProcess p({"--config", writeConfig(kNotebookConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  // This notebook has a parameters cell as well, so only the missing [Server] setting can account
  // for there being no extraction.
  const auto d = s->Deploy(R"({"name":"sales","access_type":"logged_in"})", notebookBundle("sales", "year = 2024\n"));
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << "\n" << p.Output();
  EXPECT_EQ(d.output.find("parameters extraction"), std::string::npos) << d.output;
  EXPECT_EQ(sql("SELECT count(*) FROM jobs WHERE tag = 'ctrl_extraction'"), "0");
  EXPECT_TRUE(controlsFiles().empty());
  expectAlive(p);
}

TEST_F(ParametersIntegration, AHangingExtractionEndsTheDeploymentAfterTheLimit) {
  // The tests' installation root, but with an extraction script that never
  // ends.
  const char* previous = ::getenv("HALYARD");
  ASSERT_NE(previous, nullptr) << "needs the HALYARD installation root";
  // A copy, since the setenv below may invalidate the pointer getenv returned.
  const std::string kept = previous;
  const fs::path share = root_ / "install";
  fs::create_directories(share / "python");
  // Everything but python is linked to the real installation. python has to be a real folder here,
  // as one file in it is replaced.
  for (const auto& entry : fs::directory_iterator(kept)) {
    if (entry.path().filename() != "python") fs::create_symlink(entry.path(), share / entry.path().filename());
  }
  for (const auto& entry : fs::directory_iterator(fs::path(kept) / "python")) {
    // Were this script linked as well, opening it for writing below would follow the link and
    // overwrite the installation's own copy.
    if (entry.path().filename() != "extract_jupyter_controls.py") {
      fs::create_symlink(entry.path(), share / "python" / entry.path().filename());
    }
  }
  // The flush matters: output to a pipe is buffered, and the line would be lost when the sleeping
  // script is killed. The test later looks for it in the deployment's output.
  std::ofstream(share / "python/extract_jupyter_controls.py")
      << "import time\nprint('extracting', flush=True)\ntime.sleep(3600)\n";
  // Modes are set outright because the umask decides those of new files; this way other accounts
  // can enter the folders and read the script.
  for (const fs::path& d : {share, share / "python"}) ::chmod(d.c_str(), 0755);
  ::chmod((share / "python/extract_jupyter_controls.py").c_str(), 0644);
  ::setenv("HALYARD", share.c_str(), 1);
  // The server takes HALYARD from the environment when it is started, so it is built between the
  // two setenv calls, and the old value is back before anything else runs. The duration comes
  // first in the added text because kNotebookConfig ends inside [Python].
  ServerProcess p({"--config", writeConfig(kNotebookConfig +
                                           "MaxEnvironmentBuildDuration = 5s\n"
                                           "[Server]\nNewParameterizationEnabled = true\n")});
  ::setenv("HALYARD", kept.c_str(), 1);
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  // Taken after the server is up, so that only the upload and deployment are timed.
  const auto start = std::chrono::steady_clock::now();
  const auto d = s->Deploy(R"({"name":"sales","access_type":"logged_in"})", notebookBundle("sales", "year = 2024\n"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_NE(d.last.find("\"finished\":true"), std::string::npos) << d.output << "\n" << p.Output();
  EXPECT_EQ(d.last.find("\"code\":0,"), std::string::npos) << d.last;
  EXPECT_NE(d.output.find("parameter-extraction-failed-error"), std::string::npos) << d.output;
  EXPECT_NE(d.output.find("did not finish within Python.MaxEnvironmentBuildDuration (5s) and was stopped"),
            std::string::npos)
      << d.output;
  EXPECT_NE(d.output.find("extracting"), std::string::npos) << d.output;
  // At least 5 seconds shows that the limit was really waited out; under 60 shows that the
  // script's sleep of 3600 was cut short.
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(60));
  expectAlive(p);
}

TEST_F(ParametersIntegration, AConfigurationPageSavesTheVariantsOverrides) {
  if (rVersion().empty() || !fs::exists("/usr/bin/pandoc")) GTEST_SKIP() << "needs R and pandoc";
  ServerProcess p({"--config", writeConfig(kPublishingConfig +
                                           "[R]\nEnabled = true\nExecutable = /usr/bin/R\n"
                                           "[Applications]\nViewerOnDemandReports = true\nViewerCustomizedReports = true\n"
                                           "[Scheduler]\nIdleTimeout = 2s\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const fs::path dir = root_ / "weekly";
  fs::create_directories(dir);
  std::ofstream(dir / "manifest.json")
      << nlohmann::json{{"version", 1},
                        {"metadata", {{"appmode", "xdm-static"}, {"primary_xdm", "report.Xdm"}, {"has_parameters", true}}},
                        {"platform", rVersion()}}
             .dump();
  // The defaults west and 2024 are what the form must show before anything is saved.
  std::ofstream(dir / "report.Xdm") << "---\ntitle: Weekly\nparams:\n  region: \"west\"\n  year: 2024\n---\n\n"
                                       "Region `r params$region` in `r params$year`.\n";
  const std::string archive = (root_ / "weekly.tar.gz").string();
  ASSERT_EQ(run("tar czf " + archive + " -C " + dir.string() + " manifest.json report.Xdm"), 0);
  const auto d = s->Deploy(R"({"name":"weekly","access_type":"logged_in"})", archive);
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << "\n" << p.Output();
  // The server's only item, and its default variant.
  const std::string variant = sql("SELECT id FROM variants WHERE is_default");
  // An empty id would make stored the folder of all variants and break the page's address.
  ASSERT_FALSE(variant.empty());
  const fs::path stored = root_ / "data" / "overrides" / "variant" / variant;
  EXPECT_FALSE(fs::exists(stored)) << "no overrides before the first save";

  const std::string page = s->base + "/__configure__/" + variant + "/k1/";
  // As a browser does, the viewer keeps the client cookie the page sets: the
  // configuration process takes one client at a time.
  const std::string jar = " -b " + s->viewerJar + " -c " + s->viewerJar + " ";
  const std::string form = capture("curl -s -i" + jar + page);
  ASSERT_TRUE(form.starts_with("HTTP/1.1 200 ")) << form << "\n" << p.Output();
  EXPECT_NE(form.find("name=\"region\" value=\"west\""), std::string::npos) << form;
  EXPECT_NE(form.find("name=\"year\" value=\"2024\""), std::string::npos) << form;
  // Nobody else's page: anonymous visitors are sent to sign in.
  const std::string anonymous = capture("curl -s -i " + page);
  // curl is not told to follow redirects, so this is the server's first answer to a request
  // without cookies.
  EXPECT_EQ(anonymous.find("name=\"region\""), std::string::npos) << anonymous;

  // The form's own action, relative to the page.
  std::smatch action;
  // The match refers into form, which must outlive it. The captured action is appended to page,
  // which ends in a slash.
  ASSERT_TRUE(std::regex_search(form, action, std::regex("<form method=\"post\" action=\"([^\"]+)\">"))) << form;
  const std::string saved = capture("curl -s -i" + jar + "-X POST --data 'region=north+east&year=2030' '" + page +
                                    action[1].str() + "'");
  ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved << "\n" << p.Output();
  EXPECT_NE(saved.find("Saved."), std::string::npos) << saved;

  // The process retires once idle (the page load's wait for a session ends
  // after 30 s); its end imports the save.
  std::string params;
  // At least 900 waits of 100 ms, 90 seconds, leave room for the 30 s session wait and the idle
  // time-out. A file not there yet reads as empty, which keeps the loop going.
  for (int i = 0; i < 900 && params.empty(); ++i) {
    std::ifstream in(stored / ".hlx.parameters.json");
    params.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (params.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(params.empty()) << p.Output();
  // The plus sign in the posted form stands for a space, hence "north east". year was posted as
  // text but must come back as the number 2030.
  const nlohmann::json values = nlohmann::json::parse(params);
  // A parameter set, as the parameters endpoint writes one and notebooks read it.
  EXPECT_EQ(values, nlohmann::json::parse(R"({"items":[{"identifier":"region","type":"string","value":"north east"},)"
                                          R"({"identifier":"year","type":"number","value":2030}]})"))
      << params;
  std::ifstream version(stored / ".version.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(version), std::istreambuf_iterator<char>()), "1");
  // Loading the form and saving it were two requests, yet one job must have served both.
  EXPECT_EQ(sql("SELECT count(*) FROM jobs WHERE tag = 'configure_report'"), "1");
  expectAlive(p);
}

}  // namespace
}  // namespace hyit
