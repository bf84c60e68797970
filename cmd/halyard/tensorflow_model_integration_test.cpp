// Model content on the real server: the model-server stand-in found at
// start-up, a model bundle deployed with an API key, its landing page and
// predictions reached through /content/<guid>/ as a viewer.
#include <sys/wait.h>

#include <algorithm>
#include <cctype>

#include "cmd/halyard/integration_fixture.h"
#include "util/nlohmann_json.h"

namespace hyit {
namespace {

// Metadata with the cases the landing page folds or leaves out: an equal
// "serve", an init signature, a half-precision input.
constexpr const char* kMetadata = R"({"model_spec":{"name":"default","signature_name":"","version":"4"},
"metadata":{"signature_def":{"signature_def":{
"serving_default":{"inputs":{"x":{"dtype":"DT_HALF","tensor_shape":{"dim":[{"size":"-1","name":""},{"size":"3","name":"batch"}]},"name":"x:0"}},
  "outputs":{"y":{"dtype":"DT_FLOAT","tensor_shape":{"unknown_rank":true},"name":"y:0"}},"method_name":"tensorflow/serving/predict"},
"serve":{"inputs":{"x":{"dtype":"DT_HALF","tensor_shape":{"dim":[{"size":"-1","name":""},{"size":"3","name":"batch"}]},"name":"x:0"}},
  "outputs":{"y":{"dtype":"DT_FLOAT","tensor_shape":{"unknown_rank":true},"name":"y:0"}},"method_name":"tensorflow/serving/predict"},
"__saved_model_init_op":{"outputs":{"__saved_model_init_op":{"dtype":"DT_INVALID","tensor_shape":{"dim":[]},"name":"NoOp"}}}
}}}})";

class TensorFlowModel : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    modelServer_ = (root_ / "model_server").string();
    fs::copy_file(std::string(HALYARD_SOURCE_ROOT) + "/worker/testdata/model_server.py", modelServer_);
    ::chmod(modelServer_.c_str(), 0755);
  }

  std::string config() const {
    return kPublishingConfig + "[TensorFlow]\nEnabled = true\nExecutable = " + modelServer_ + "\n";
  }

  // A gzipped model bundle under root/name holding its manifest, a stand-in
  // saved model and the given files.
  std::string bundle(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir / "1");
    std::ofstream(dir / "manifest.json") << R"({"version":1,"metadata":{"appmode":"tensorflow-saved-model"}})";
    std::ofstream(dir / "1" / "saved_model.pb") << "stand-in";
    std::string list = "manifest.json 1";
    for (const auto& [file, text] : files) {
      std::ofstream(dir / file) << text;
      list += " " + file;
    }
    const std::string out = (root_ / (name + ".tar.gz")).string();
    EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + " " + list), 0);
    return out;
  }

  std::string deploy(const Publishing& s, const std::string& createBody, const std::string& archive) {
    const auto d = s.Deploy(createBody, archive);
    EXPECT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.last;
    EXPECT_NE(d.output.find("Bundle using " + modelServer_ + " which has version 2.0.0"), std::string::npos)
        << d.output;
    return d.guid;
  }

  // The environment of the newest running model server.
  std::string modelServerEnvironment() {
    // The bracket keeps the shell that runs pgrep from matching itself.
    std::string pid = capture("pgrep -n -f -- '[p]ython3 " + modelServer_ + " --model_base_path='");
    while (!pid.empty() && std::isspace(static_cast<unsigned char>(pid.back()))) pid.pop_back();
    EXPECT_FALSE(pid.empty()) << "no model server runs";
    std::ifstream in("/proc/" + pid + "/environ");
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(env.begin(), env.end(), '\0', '\n');
    return env;
  }

  // Whether the server has not exited.
  static bool alive(ServerProcess& p) {
    int status = 0;
    return ::waitpid(p.Pid(), &status, WNOHANG) == 0;
  }

  std::string modelServer_;
};

TEST_F(TensorFlowModel, AnUnusableModelServerStopsStartUp) {
  const std::string banner = (root_ / "banner_server").string();
  std::ofstream(banner) << "#!/bin/sh\necho 'Serving models since 2016'\necho 'TensorFlow ModelServer: 2.0.0'\n";
  ::chmod(banner.c_str(), 0755);
  struct Case {
    std::string executable, probeLine;
  } cases[] = {
      {(root_ / "missing").string(), "Could not run the TensorFlow ModelServer at " + (root_ / "missing").string()},
      {banner, "Could not extract the TensorFlow ModelServer version from its output: 'Serving models since 2016"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    ServerProcess p({"--config", writeConfig(kPublishingConfig + "[TensorFlow]\nEnabled = true\nExecutable = " +
                                             c.executable + "\n")});
    EXPECT_NE(p.Wait(), 0) << p.Output();
    EXPECT_NE(p.Output().find(c.probeLine), std::string::npos) << p.Output();
    EXPECT_NE(p.Output().find("Unable to use TensorFlow on this system: Update or remove the configured TensorFlow "
                              "installation"),
              std::string::npos)
        << p.Output();
  }
}

TEST_F(TensorFlowModel, AModelDeploysShowsItsLandingPageAndPassesPredictionsThrough) {
  ServerProcess p({"--config", writeConfig(config())});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  EXPECT_NE(p.Output().find("Detected TensorFlow ModelServer version 2.0.0 at " + modelServer_), std::string::npos)
      << p.Output();
  const std::string guid =
      deploy(*s, R"({"name":"iris","access_type":"logged_in"})", bundle("iris", {{"metadata.json", kMetadata}}));
  ASSERT_FALSE(guid.empty());
  const std::string content = s->base + "/content/" + guid + "/";

  const std::string landing = capture("curl -s -i -b " + s->viewerJar + " " + content);
  ASSERT_TRUE(landing.starts_with("HTTP/1.1 200 OK\r\n")) << landing << p.Output();
  EXPECT_NE(landing.find("Content-Type: text/html"), std::string::npos) << landing;
  EXPECT_NE(landing.find("Cache-Control: no-cache"), std::string::npos) << landing;
  const std::string page = bodyOf(landing);
  EXPECT_NE(page.find("Your Tensorflow Model API is running."), std::string::npos) << page;
  EXPECT_NE(page.find("POST " + content + "v1/models/default:predict"), std::string::npos) << page;
  EXPECT_NE(page.find("\"inputs\": &lt;&lt;A tensor of DT_HALF with shape (&lt;any&gt;, batch[3])&gt;&gt;"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("\"outputs\": &lt;&lt;A tensor of floating point values with shape (&lt;unknown&gt;)&gt;&gt;"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("Additional serving signatures"), std::string::npos) << page;
  EXPECT_EQ(page.find("__saved_model_init_op"), std::string::npos) << page;

  // A prediction reaches the model server with the server's secret and
  // nothing the browser forged; a malformed one comes back as it was said.
  const std::string predicted =
      capture("curl -s -i -b " + s->viewerJar + " -H 'HALYARD-SHARED-SECRET: forged'" +
              " -H 'Kelbrook-Halyard-Credentials: {\"user\":\"boss\"}' -d '{\"instances\":[[1.0,2.0,3.0]]}' '" +
              content + "v1/models/default:predict'");
  ASSERT_TRUE(predicted.starts_with("HTTP/1.1 200 OK\r\n")) << predicted;
  const auto echoed = nlohmann::json::parse(bodyOf(predicted));
  EXPECT_EQ(echoed["predictions"], nlohmann::json::parse("[[1.0,2.0,3.0]]"));
  const auto& headers = echoed["headers"];
  ASSERT_TRUE(headers.contains("halyard-shared-secret")) << headers.dump();
  EXPECT_NE(headers["halyard-shared-secret"], "forged");
  EXPECT_GE(headers["halyard-shared-secret"].get<std::string>().size(), 16u);
  EXPECT_FALSE(headers.contains("kelbrook-halyard-credentials")) << headers.dump();
  const std::string refused =
      capture("curl -s -i -b " + s->viewerJar + " -d '{\"rows\":[]}' '" + content + "v1/models/default:predict'");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 ")) << refused;
  EXPECT_EQ(bodyOf(refused), R"({"error": "JSON Parse error: Missing 'instances' key"})");
  // Both predictions are visits; the landing page is not.
  EXPECT_EQ(s->Hits(guid, 2), 2);

  // The model gets no key, token or job secret.
  const std::string env = modelServerEnvironment();
  ASSERT_NE(env.find("USER=" + runAs_), std::string::npos) << env;
  for (const std::string forbidden : {"HALYARD_API_KEY", "TOKEN", "SECRET"}) {
    EXPECT_EQ(env.find(forbidden), std::string::npos) << forbidden << "\n" << env;
  }
  EXPECT_TRUE(alive(p)) << p.Output();
  // A clean stop ends the model servers with the server.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// A signature of the given inputs and one floating-point output.
std::string signature(const std::string& inputs) {
  return R"({"inputs":)" + inputs +
         R"(,"outputs":{"y":{"dtype":"DT_FLOAT","tensor_shape":{"dim":[{"size":"-1"}]}}},"method_name":"m"})";
}

std::string metadataOf(const std::string& signatures) {
  return R"({"model_spec":{"name":"default","version":"1"},"metadata":{"signature_def":{"signature_def":{)" +
         signatures + "}}}}";
}

TEST_F(TensorFlowModel, LandingPagesFollowTheModelsSignatures) {
  ServerProcess p({"--config", writeConfig(config())});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string one = R"({"x":{"dtype":"DT_FLOAT","tensor_shape":{"dim":[{"size":"-1"}]}}})";
  const std::string other = R"({"x":{"dtype":"DT_INT32","tensor_shape":{"dim":[{"size":"-1"}]}}})";
  const std::string two = R"({"b":{"dtype":"DT_BOOL","tensor_shape":{}},"a":{"dtype":"DT_STRING","tensor_shape":{}}})";
  struct Case {
    std::string name, metadata;
    std::vector<std::string> inOrder, absent;
  } cases[] = {
      {"serve differs",
       metadataOf(R"("serving_default":)" + signature(one) + R"(,"serve":)" + signature(other)),
       {"Default serving signature", "Additional serving signatures", "\"signature_name\": \"serve\"",
        "32-bit signed integers"},
       {}},
      {"no default", metadataOf(R"("zeta":)" + signature(one) + R"(,"alpha":)" + signature(other)),
       {"Additional serving signatures", "\"signature_name\": \"alpha\"", "\"signature_name\": \"zeta\""},
       {"Default serving signature"}},
      {"two inputs", metadataOf(R"("serving_default":)" + signature(two)),
       {"\"inputs\": {\n\t\t&quot;a&quot;: &lt;&lt;A tensor of strings with shape ()&gt;&gt;\n"
        "\t\t&quot;b&quot;: &lt;&lt;A tensor of booleans with shape ()&gt;&gt;\n\t}"},
       {"Additional serving signatures"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    std::replace(name.begin(), name.end(), ' ', '-');
    const std::string guid = deploy(*s, R"({"name":")" + name + R"(","access_type":"logged_in"})",
                                    bundle(name, {{"metadata.json", c.metadata}}));
    ASSERT_FALSE(guid.empty());
    const std::string landing = capture("curl -s -i -b " + s->viewerJar + " " + s->base + "/content/" + guid + "/");
    ASSERT_TRUE(landing.starts_with("HTTP/1.1 200 OK\r\n")) << landing;
    const std::string page = bodyOf(landing);
    size_t at = 0;
    for (const std::string& text : c.inOrder) {
      at = page.find(text, at);
      EXPECT_NE(at, std::string::npos) << text << "\n" << page;
      if (at == std::string::npos) break;
    }
    for (const std::string& text : c.absent) EXPECT_EQ(page.find(text), std::string::npos) << text;
  }
  EXPECT_TRUE(alive(p)) << p.Output();
  // A clean stop ends the model servers with the server.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(TensorFlowModel, AMetadataFailureFailsTheLandingPageOnly) {
  ServerProcess p({"--config", writeConfig(config())});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  struct Case {
    std::string name, create;
    std::map<std::string, std::string> files;
    std::string error;
  } cases[] = {
      {"missing", R"({"name":"missing","access_type":"logged_in"})", {{"metadata.status", "404"}},
       "Unable to fetch metadata; status code: 404"},
      {"slow", R"({"name":"slow","access_type":"logged_in","connection_timeout":1})", {{"metadata.delay", "4"}},
       "Unable to fetch metadata: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string guid = deploy(*s, c.create, bundle(c.name, c.files));
    ASSERT_FALSE(guid.empty());
    const std::string content = s->base + "/content/" + guid + "/";
    const auto started = std::chrono::steady_clock::now();
    const std::string landing = capture("curl -s -i -b " + s->viewerJar + " " + content);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "the metadata request is bounded";
    EXPECT_TRUE(landing.starts_with("HTTP/1.1 500 ")) << landing;
    EXPECT_NE(bodyOf(landing).find(c.error), std::string::npos) << landing;
    const std::string status = capture("curl -s -o /dev/null -w '%{http_code}' -b " + s->viewerJar + " " + content +
                                       "v1/models/default");
    EXPECT_EQ(status, "200");
  }
  EXPECT_TRUE(alive(p)) << p.Output();
  // A clean stop ends the model servers with the server.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace
}  // namespace hyit
