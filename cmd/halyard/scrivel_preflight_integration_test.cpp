// Interactive documents on the real server: deploying one pre-renders it
// once as a sandboxed job before its first R process serves the page, a
// later start of the same bundle skips the render, and a server whose
// Scrivel discovery cannot probe every configured program does not start.
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "cmd/halyard/integration_fixture.h"
#include "store/testing/pg_cluster.h"
#include "util/nlohmann_json.h"

namespace hyit {
namespace {

enum class Backend { SQLite, Postgres };

// gtest appends the returned text to each test's name, so it has to be unique per parameter and
// hold only letters, digits or underscores.
std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::SQLite ? "SQLite" : "Postgres";
}

// R evaluates the inline expression while rendering, so the page reads "One and one make 2.". That
// sentence is absent from this source, and finding it in a response shows that the code was run.
constexpr const char* kDocument =
    "---\ntitle: Sums\nruntime: brisca_prerendered\n---\n\nOne and one make `r 1 + 1`.\n";

// Each test runs once per backend. SetUp fills the two members that vary by machine and backend,
// config() and archive() turn them into a settings file and a bundle, and prerenderedOnce() drives
// two servers in turn over the same data directory.
class InteractiveDocuments : public ResolvedServer, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    // A skip or a fatal assertion in the base SetUp returns from that function alone, so its
    // outcome has to be checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!fs::exists("/usr/bin/R") || !fs::exists("/usr/bin/pandoc")) GTEST_SKIP() << "R and pandoc are required";
    tempDefaults_ = true;
    // The manifest's platform is asked of the installed R, so that the bundle requests the very
    // version this machine has.
    rVersion_ = capture("/usr/bin/Rscript -e 'cat(as.character(getRversion()))'");
    if (GetParam() == Backend::Postgres) {
      auto cluster = halyard::store::testing::PgCluster::Shared();
      // No cluster skips the test, whereas a cluster that cannot create a database fails it. On
      // SQLite this block is passed over and database_ stays empty, so config() adds no database
      // section.
      if (!cluster) GTEST_SKIP() << cluster.error().Message();
      auto url = cluster.value()->CreateDatabase();
      ASSERT_TRUE(url.has_value()) << url.error().Message();
      database_ = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + *url + "\n";
    }
  }

  // R on with interactive documents pre-rendered, and extra settings.
  std::string config(const std::string& extra = "") {
    // The extra text goes last, behind the [Applications] section, so it has to open with a
    // section header of its own; a bare setting would land in [Applications].
    return writeConfig(kPublishingConfig + database_ +
                       "[R]\nEnabled = true\nExecutable = /usr/bin/R\n"
                       "[Applications]\nBriscaProsedownPrerendering = true\n" +
                       extra);
  }

  // A gzipped bundle of the manifest and files under root_/name.
  std::string archive(const std::string& name, const nlohmann::json& manifest,
                      const std::map<std::string, std::string>& files) {
    // For the name "doc" the files go to root_/doc and the result is root_/doc.tar.gz. Only that
    // one directory is created, so file names have to be flat, and they reach the shell unquoted,
    // so they may not hold spaces.
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before tar reads it.
    std::ofstream(dir / "manifest.json") << manifest.dump();
    std::string list = "manifest.json";
    for (const auto& [file, text] : files) {
      std::ofstream(dir / file) << text;
      list += " " + file;
    }
    const std::string out = (root_ / (name + ".tar.gz")).string();
    EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + " " + list), 0);
    return out;
  }

  // How many jobs of the item carry the tag, as the API lists them.
  long jobsTagged(const Publishing& pub, const std::string& guid, const std::string& tag) {
    // Parsing without exceptions turns a reply that is not JSON into a discarded value. That is
    // neither object nor array, so the result is -1, which a caller can tell from a true count of
    // zero.
    auto listed = nlohmann::json::parse(
        capture("curl -s" + pub.byKey + pub.base + "/__api__/v1/content/" + guid + "/jobs"), nullptr, false);
    // The list is accepted both as a bare array and wrapped in an object under "results".
    if (listed.is_object() && listed.contains("results")) listed = listed["results"];
    if (!listed.is_array()) return -1;
    return std::count_if(listed.begin(), listed.end(), [&](const auto& j) { return j.value("tag", "") == tag; });
  }

  // With WNOHANG, waitpid returns 0 while the child is still running. For one that has ended it
  // returns the pid and reaps it, so this belongs before the final Wait.
  static bool alive(ServerProcess& p) { return ::waitpid(p.Pid(), nullptr, WNOHANG) == 0; }

  // Deploys the bundle (its log holding the lines), has the viewer
  // read the page, then reads it again from a second server, whose first
  // start of the bundle skips the render.
  void prerenderedOnce(const std::string& cfg, const std::string& archive, const std::vector<std::string>& lines,
                       const std::string& pageText) {
    // Declared outside the block because the second server looks up the same item by it.
    std::string guid;
    {
      // The block ends the first server's life before the second one opens the same data
      // directory.
      ServerProcess p({"--config", cfg}, serverEnv());
      auto pub = SetUpPublishing(p, root_);
      ASSERT_TRUE(pub);
      const auto d = pub->Deploy(R"({"name":"doc","access_type":"logged_in"})", archive);
      ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << p.Output();
      guid = d.guid;
      for (const std::string& line : lines) {
        EXPECT_NE(d.output.find(line), std::string::npos) << line << "\n" << d.output;
      }
      // The deployment's own start of the document races its pre-render:
      // the bundle is still rendered once.
      const std::string page = capture("curl -s -i -b " + pub->viewerJar + " " + pub->base + "/content/" + guid + "/");
      // With -i the status line comes first in the output, and without -L a redirect is not
      // followed, so the page itself has to answer with 200.
      EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page << p.Output();
      EXPECT_NE(page.find(pageText), std::string::npos) << page;
      // Counted after both the deployment and the viewer's visit, either of which could have
      // started a render.
      EXPECT_EQ(jobsTagged(*pub, guid, "render_brisca"), 1);
      EXPECT_TRUE(alive(p));
      p.Signal(SIGTERM);
      EXPECT_EQ(p.Wait(30s), 0) << p.Output();
    }
    // wc prints the count with a newline, hence "1\n". The server has stopped by now, so one
    // marker file is the final state.
    EXPECT_EQ(capture("find " + (root_ / "data" / "apps").string() + " -name .preflight | wc -l"), "1\n");

    // The same configuration brings back the accounts and the item, so this run neither creates
    // users nor deploys; it logs in and reads.
    ServerProcess p({"--config", cfg}, serverEnv());
    const std::string port = httpPort(p);
    ASSERT_FALSE(port.empty()) << p.Output();
    Publishing pub;
    // Only the base address is filled in here; the page request below authenticates by the cookie
    // jar.
    pub.base = "http://127.0.0.1:" + port;
    const std::string jar = (root_ / "vic2.jar").string();
    ASSERT_NE(pub.Login("vic", jar).find(" 200 "), std::string::npos) << p.Output();
    const std::string page = capture("curl -s -i -b " + jar + " " + pub.base + "/content/" + guid + "/");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page << p.Output();
    EXPECT_NE(page.find(pageText), std::string::npos) << page;
    EXPECT_TRUE(alive(p));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30s), 0) << p.Output();
    // Looked for after Wait, when the server has finished writing its log. This line is what tells
    // a skipped render from a second one, as the page would look the same either way.
    EXPECT_NE(p.Output().find("Skipping preflight; previous result available"), std::string::npos) << p.Output();
  }

  // rVersion_ goes into the manifests; database_ is the settings text for PostgreSQL, or empty for
  // SQLite.
  std::string rVersion_, database_;
};

TEST_P(InteractiveDocuments, ALiterateDocumentIsPrerenderedOnceAndServedFromItsPage) {
  const nlohmann::json manifest = {{"version", 1},
                                   {"platform", rVersion_},
                                   {"metadata", {{"appmode", "xdm-brisca"}, {"primary_xdm", "doc.Xdm"}}}};
  // The three lines are checked in the deployment's log, and the text is the value of the inline
  // expression, 1 + 1 printed as 2.
  prerenderedOnce(config(), archive("doc", manifest, {{"doc.Xdm", kDocument}}),
                  {"Running preflight", "Completed Brisca Prosedown interactive document render.", "Completed preflight"},
                  "One and one make 2.");
}

TEST_P(InteractiveDocuments, AScrivelDocumentIsRenderedInPlaceByTheDriverOnce) {
  // Installed before the configuration is written, because the path goes into both the settings
  // and the expected log line.
  const std::string scrivel = InstallScrivel();
  const nlohmann::json manifest = {{"version", 1},
                                   {"platform", rVersion_},
                                   {"metadata", {{"appmode", "scrivel-brisca"}, {"primary_xdm", "doc.kvd"}}},
                                   {"scrivel", {{"version", "1.4.557"}, {"engines", {"knitr"}}}}};
  // The manifest asks for the version that the log line says was found, so the configured program
  // is a match. "[1] 2" is how R prints the value of 1 + 1, so it appears only if the chunk ran.
  prerenderedOnce(config("[Scrivel]\nEnabled = true\nExecutable = " + scrivel + "\n"),
                  archive("kvd", manifest, {{"doc.kvd", "---\ntitle: Sums\nserver: brisca\n---\n\n```{r}\n1 + 1\n```\n"}}),
                  {"Bundle requested Scrivel version 1.4.557; using " + scrivel + " which has version 1.4.557",
                   "Running preflight", "Completed Scrivel interactive document render", "Completed preflight"},
                  "[1] 2");
}

// The prefix may be empty, since the suite is instantiated once; the suffixes from backendName
// keep the two backends apart.
INSTANTIATE_TEST_SUITE_P(, InteractiveDocuments, ::testing::Values(Backend::SQLite, Backend::Postgres), backendName);

class ScrivelDiscovery : public ResolvedServer {};

TEST_F(ScrivelDiscovery, AConfiguredScrivelProgramThatCannotBeProbedStopsStartUp) {
  const fs::path good = root_ / "bin" / "scrivel";
  fs::create_directories(good.parent_path());
  // The script prints a version whatever its arguments are, which is enough to answer a probe.
  std::ofstream(good) << "#!/bin/sh\necho 1.4.557\n";
  fs::permissions(good, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // Running a program needs search permission on every directory above it. For root_/bin the loop
  // visits bin, then root_, and stops at root_'s parent; adding the bit leaves the other
  // permissions as they were.
  for (fs::path p = good.parent_path(); p != root_.parent_path(); p = p.parent_path()) {
    if (p.string().starts_with(root_.string())) fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  // The text ends inside the [Scrivel] section, so that the second half of the test can append
  // another Executable line to it.
  const std::string base = kPublishingConfig + "[Scrivel]\nEnabled = true\nExecutable = " + good.string() + "\n";
  {
    ServerProcess p({"--config", writeConfig(base)});
    EXPECT_TRUE(p.WaitFor(std::regex("Detected Scrivel version 1\\.4\\.557 at " + good.string()), 30s)) << p.Output();
    EXPECT_TRUE(p.WaitFor(kReachedTheEnd, 30s)) << p.Output();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30s), 0) << p.Output();
  }
  // The program that worked a moment ago is still listed first, so the failure comes from the
  // second entry alone. No signal is sent: the server has to end by itself, with a non-zero
  // status, within the 30 seconds.
  ServerProcess p({"--config", writeConfig(base + "Executable = " + (root_ / "bin" / "missing").string() + "\n")});
  EXPECT_NE(p.Wait(30s), 0);
  EXPECT_NE(p.Output().find("Unable to use Scrivel on this system: Update or remove the configured Scrivel "
                            "installation(s)"),
            std::string::npos)
      << p.Output();
}

}  // namespace
}  // namespace hyit
