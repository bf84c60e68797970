#include "services/content/tensorflow/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/content/api/testing_fakes.h"
#include "services/testing/response_recorder.h"
#include "util/blocking.h"

namespace halyard::services::content::tensorflow {
namespace {

using namespace std::chrono_literals;
using api::fakes::codeOf;
using api::fakes::fakeInstrument;
using api::fakes::fakeWorker;
using api::fakes::seenHeader;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ModelHandlerTest : public api::fakes::ProxyHandlerTest {
 protected:
  std::shared_ptr<RequestHandler> makeHandler() override {
    mode_ = worker::apptypes::AppMode::TensorFlowSavedModel;
    auto h = NewHandler(logger_, instrument_, registry_, false, nullptr, "DENY", "https://pub.example");
    EXPECT_TRUE(h.has_value()) << h.error().Message();
    return h.value_or(nullptr);
  }
  std::shared_ptr<fakeInstrument> instrument_ = std::make_shared<fakeInstrument>();
};

TEST_F(ModelHandlerTest, TheRootIsTheLandingPageAndEverythingElseAProxiedVisit) {
  struct Case {
    std::string request, status;
    int hits;
  } cases[] = {
      {"GET /content/abc/ HTTP/1.1\r\nHost: h\r\n", "HTTP/1.1 200 OK\r\n", 0},
      {"POST /content/abc/v1/models/default:predict HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n"
       "Halyard-Shared-Secret: forged\r\nKelbrook-Halyard-Credentials: {\"user\":\"admin\"}\r\n",
       "HTTP/1.1 200 OK\r\n", 1},
      // Only the root with its slash is the landing page.
      {"GET /content/abc HTTP/1.1\r\nHost: h\r\n", "HTTP/1.1 200 OK\r\n", 1},
  };
  int hits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find(" HTTP")));
    const std::string got = send(c.request + "Connection: close\r\n\r\n" + (c.request.starts_with("POST") ? "{}" : ""));
    ASSERT_THAT(got, StartsWith(c.status));
    hits += c.hits;
    for (int i = 0; i < 100 && instrument_->hits < hits; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(instrument_->hits, hits);
    if (c.hits == 0) {
      EXPECT_THAT(got, HasSubstr("Your Tensorflow Model API is running."));
      // No forwarding headers: the request's own scheme and host.
      EXPECT_THAT(got, HasSubstr("POST http://h/content/abc/v1/models/default:predict"));
      EXPECT_THAT(got, ::testing::Not(HasSubstr("X-Frame-Options")));
    } else {
      EXPECT_THAT(seenHeader(got, "Halyard-Shared-Secret"), ElementsAre("s3"));
      EXPECT_THAT(seenHeader(got, "Kelbrook-Halyard-Credentials"), ElementsAre());
    }
  }
  std::lock_guard lock(registry_->mu);
  EXPECT_THAT(registry_->paths, ElementsAre("/", "/v1/models/default:predict", "/"));
}

TEST_F(ModelHandlerTest, AnUnreachableModelServerFailsTheLandingPageAndIsA502VisitElsewhere) {
  worker_ = std::make_shared<fakeWorker>("127.0.0.1:1");
  registry_->worker = worker_;
  const std::string landing = send("GET /content/abc/ HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(landing, StartsWith("HTTP/1.1 500 "));
  EXPECT_THAT(landing, HasSubstr("Unable to fetch metadata: "));
  EXPECT_THAT(send("GET /content/abc/v1/models/default HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
              StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
  for (int i = 0; i < 100 && instrument_->hits < 1; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(instrument_->hits, 1);
}

TEST_F(ModelHandlerTest, APathOutsideThePrefixIsNotFoundWithoutAskingForAWorker) {
  RequestEnv env;
  auto spec = std::make_shared<worker::AppSpec>();
  spec->Prefix = "/content/abc";
  env.AppSpec = spec;
  http::Request r;
  r.URL = *util::ParseRequestURI("/content/abcd/");
  testing::ResponseRecorder w;
  auto st = handler_->HandleRequest(w, r, env);
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), 404);
  EXPECT_EQ(st.error().Message(), "App Not Found");
  EXPECT_TRUE(registry_->paths.empty());
}

TEST_F(ModelHandlerTest, OnTheIOThreadPredictionsAreProxiedAndTheLandingPageMovesBeforeTakingAWorker) {
  struct Case {
    std::string method, path;
    bool moves;
  } cases[] = {
      {"POST", "/content/abc/v1/models/default:predict", false},
      {"GET", "/content/abc/v1/models/default", false},
      {"GET", "/content/abc/", true},
  };
  auto spec = std::make_shared<worker::AppSpec>();
  spec->Mode = worker::apptypes::AppMode::TensorFlowSavedModel;
  spec->Prefix = "/content/abc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    registry_->paths.clear();
    const int released = worker_->released;
    RequestEnv env;
    env.AppSpec = spec;
    http::Request r;
    r.Method = c.method;
    r.URL = *util::ParseRequestURI(c.path);
    {
      testing::ResponseRecorder w;
      util::NonBlockingScope ioThread;
      auto st = handler_->HandleRequest(w, r, env);
      if (c.moves) {
        ASSERT_FALSE(st);
        EXPECT_TRUE(errors::Is(st.error(), util::ErrWouldBlock)) << st.error().Message();
        // Nothing taken, so the run on the pool is the one acquisition.
        EXPECT_TRUE(registry_->paths.empty());
        EXPECT_FALSE(w.TakenOver());
      } else {
        ASSERT_TRUE(st) << st.error().Message();
        EXPECT_EQ(registry_->paths, std::vector<std::string>{c.path.substr(std::string("/content/abc").size())});
        EXPECT_TRUE(w.TakenOver());
      }
    }
    // The exchange that never ran still releases its worker, once.
    EXPECT_EQ(worker_->released, released + (c.moves ? 0 : 1));
  }
}

}  // namespace
}  // namespace halyard::services::content::tensorflow
