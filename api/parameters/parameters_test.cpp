/*
 * Drives the parameter endpoints over HTTP against a test server and checks status, API error
 * code, body, database rows and files on disk. The fixture writes a controls file into the item's
 * app directory before each test, so a test can damage or remove that file to reach an error path.
 * Requests to the item go through one helper that names the caller in a header, and two small
 * builders assemble the JSON bodies. Audit rows are counted over the whole table, so the place of
 * each count within its test matters.
 */
#include "api/parameters/parameters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "api/variants/testing/variants_fixture.h"
#include "parameters/controls.h"
#include "reports/output.h"
#include "reports/overrides.h"
#include "store/renderings.h"
#include "util/fmt.h"
#include "zqlog/test_support.h"

namespace halyard::api::parameters {
namespace {

namespace fs = std::filesystem;
using ::halyard::parameters::ControlType;
using router::testing::APICodeOf;
using router::testing::Reply;
using variants::testing::json;

// Adds a controls file and JSON builders to the variant fixture, which supplies the users, the
// item app_ with its variants, the store and the server.
class ParametersApiTest : public variants::testing::VariantRecordTest {
 protected:
  void SetUp() override {
    // The base goes first because it sets up app_ and the store, which the rest of this method
    // relies on.
    VariantRecordTest::SetUp();
    // The returned record replaces app_, and the controls path below is built from that record's
    // AppDir().
    app_ = withBundle(app_, 7);  // jupyter-static
    Serve();
    controlsFile_ = app_.AppDir().String + "/.controls.json";
    // An ofstream does not create missing directories, so this must come before the file is
    // written.
    fs::create_directories(app_.AppDir().String);
    writeControls();
  }
  // One control of each type; "many" takes several texts and "broken" is a
  // control whose extraction failed.
  void writeControls() {
    ::halyard::parameters::Controls c;
    // ControlsAreReadFromTheActiveBundle expects this number back from the endpoint.
    c.Version = 1;
    // Order and count matter: the listing test expects ten controls with "shown" at index 0. A new
    // type is best added at the end, and that count raised with it.
    const struct {
      std::string name;
      ControlType type;
      bool multiple;
    } all[] = {{"shown", ControlType::Checkbox, false},    {"count", ControlType::Number, false},
               {"level", ControlType::Slider, false},       {"day", ControlType::Datepicker, false},
               {"moment", ControlType::Datetimepicker, false}, {"title", ControlType::Textinput, false},
               {"size", ControlType::Radioinput, false},    {"region", ControlType::Select, false},
               {"many", ControlType::Select, true},         {"broken", ControlType::Error, false}};
    for (const auto& p : all) {
      ::halyard::parameters::Parameter param;
      param.Name = p.name;
      param.Type = p.type;
      param.Multiple = p.multiple;
      c.Parameters.push_back(param);
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a request reads it.
    std::ofstream(controlsFile_) << *::halyard::parameters::MarshalControls(c);
  }
  // Sends a request on app_ as the given user, with path appended to the item's URL. The header
  // list is taken by value, so the two lines added here do not reach the caller's list.
  Reply call(const store::UserRecord& as, const std::string& method, const std::string& path,
             const std::string& body = "", std::vector<std::string> headers = {}) {
    headers.push_back("X-Test-Key-User: " + std::to_string(as.Id));
    headers.push_back("Content-Type: application/json");
    return server_->Do(method, "/__api__/content/" + app_.Guid.String() + path, body, headers);
  }
  // The value is spliced in as raw JSON, so a text must bring its own quotes: R"("Q1")" gives
  // "value":"Q1", while 3.5 gives a number.
  static std::string item(const std::string& id, const std::string& type, const std::string& value) {
    return Sprintf(R"({"identifier":"%s","type":"%s","value":%s})", id, type, value);
  }
  // The extra text lands between "name" and "parameters" and must end in its own comma, as in
  // "render":true, with the comma included. Empty items give "items":[].
  static std::string create(const std::string& items, const std::string& extra = "") {
    return R"({"name":"north",)" + extra + R"("parameters":{"items":[)" + items + "]}}";
  }

  std::string controlsFile_;
};

// The refused values are near misses: "count" takes "number" but not "integer", even for 3; "day"
// and "moment" refuse each other's type; "region" takes a single string where "many" insists on
// "string_array".
TEST_P(ParametersApiTest, EveryControlTakesItsOwnTypeAndNamesTheOneRefused) {
  struct Case {
    std::string id, fitting, unfitting;
  } cases[] = {
      {"shown", item("shown", "boolean", "true"), item("shown", "string", R"("yes")")},
      {"count", item("count", "number", "3.5"), item("count", "integer", "3")},
      {"level", item("level", "number", "7"), item("level", "boolean", "false")},
      {"day", item("day", "date", R"("2026-03-01")"), item("day", "datetime", R"("2026-03-01T10:00:00Z")")},
      {"moment", item("moment", "datetime", R"("2026-03-01T10:00:00Z")"), item("moment", "date", R"("2026-03-01")")},
      {"title", item("title", "string", R"("Q1")"), item("title", "number", "1")},
      {"size", item("size", "string", R"("L")"), item("size", "string_array", R"(["L"])")},
      {"region", item("region", "string", R"("north")"), item("region", "boolean", "true")},
      {"many", item("many", "string_array", R"(["a","b"])"), item("many", "string", R"("a")")},
      {"broken", "", item("broken", "string", R"("x")")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // An empty fitting text marks a control for which no accepted value is tried; only "broken"
    // has one.
    if (!c.fitting.empty()) {
      Reply ok = call(editor_, "POST", "/parameters", create(c.fitting));
      EXPECT_EQ(ok.status, 200) << ok.body;
      // These bodies do not set "render", so the reply must not name a task.
      EXPECT_FALSE(bodyOf(ok).contains("render_task_id")) << ok.body;
    }
    Reply refused = call(editor_, "POST", "/parameters", create(c.unfitting));
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(APICodeOf(refused), 25);
    json body = bodyOf(refused);
    EXPECT_EQ(body["error"], "The parameters provided are invalid.");
    // An ASSERT, because the checks after it index entry 0.
    ASSERT_EQ(body["payload"].size(), 1u) << refused.body;
    EXPECT_EQ(body["payload"][0]["parameter"], c.id);
    // Only the start of the message is compared; what follows it may differ from type to type.
    EXPECT_TRUE(body["payload"][0]["error_message"].get<std::string>().starts_with(
        "The parameter " + c.id + " was provided with an incorrect type"))
        << refused.body;
  }

  // A valid "title" stands between two undeclared names. The findings must be zeta, then alpha:
  // the order of the request and not of the alphabet, with no entry for the valid item.
  Reply undeclared = call(editor_, "POST", "/parameters",
                          create(item("zeta", "string", R"("z")") + "," + item("title", "string", R"("ok")") + "," +
                                 item("alpha", "number", "1")));
  ASSERT_EQ(APICodeOf(undeclared), 25) << undeclared.body;
  json payload = bodyOf(undeclared)["payload"];
  EXPECT_EQ(payload, json::parse(R"([{"error_message":"The parameter zeta is not configurable","parameter":"zeta"},)"
                                 R"({"error_message":"The parameter alpha is not configurable","parameter":"alpha"}])"));
}

// Follows one parameter set from the reply through its variant row, audit entry and files, and
// back out through the GET endpoint.
TEST_P(ParametersApiTest, AParameterSetIsAVariantWithItsValuesOnDisk) {
  Reply r = call(editor_, "POST", "/parameters", create(item("title", "string", R"("Q1")"), R"("visibility":"public",)"));
  ASSERT_EQ(r.status, 200) << r.body;
  json body = bodyOf(r);
  EXPECT_EQ(body["name"], "north");
  const int64_t id = body["parameter_set_id"].get<int64_t>();
  // The id in the reply is the variant's own id, which also names its overrides directory below.
  auto v = store::GetVariant(*store_, store::storetypes::VariantId(id));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->OwnerId, editor_.Id);
  EXPECT_TRUE(v->Visibility.Is(store::VisibilityPublic));
  EXPECT_FALSE(v->IsDefault);
  // Taken before the second creation further down, since the count covers the whole table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'create_variant'"), 1);
  const fs::path dir = TempDir() + "/data/overrides/" + std::to_string(id);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: the
  // directory and the file in it are open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / ".hlx.parameters.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A name of a megabyte is stored whole.
  const std::string huge(1 << 20, 'n');
  Reply big = call(editor_, "POST", "/parameters", R"({"name":")" + huge + R"(","parameters":{"items":[]}})",
                   {"Expect:"});
  // The reply repeats the name of 1,048,576 characters, so a failure message shows just its first
  // 200.
  ASSERT_EQ(big.status, 200) << big.body.substr(0, 200);
  EXPECT_EQ(bodyOf(big)["name"], huge);

  Reply values = call(owner_, "GET", "/parameters/" + std::to_string(id));
  EXPECT_EQ(values.status, 200);
  EXPECT_EQ(values.headers["content-type"], "application/json");
  // Compared as text and not as parsed JSON, so member order and spacing count as well.
  EXPECT_EQ(values.body, R"({"items":[{"identifier":"title","type":"string","value":"Q1"}]})");
}

// The checksum case sends a body that would otherwise be accepted, so 104 can come only from the
// header. "Public" differs from a valid visibility only in its capital letter, which shows that
// the comparison respects case.
TEST_P(ParametersApiTest, CreationRefusesItsBodyAndVisibility) {
  struct Case {
    std::string name, body;
    std::vector<std::string> headers;
    int status, code;
    std::string message;
  } cases[] = {
      {"an unknown member", R"({"name":"x","colour":"red"})", {}, 400, 121, ""},
      {"no body", "", {}, 400, 121, ""},
      {"a wrong checksum", create(""), {"X-Content-Checksum: AAAAAAAAAAAAAAAAAAAAAA=="}, 400, 104, ""},
      {"a bad item type", create(item("title", "colour", R"("x")")), {}, 400, 121, ""},
      {"Public", create("", R"("visibility":"Public",)"), {}, 400, 25,
       R"(Public is not a valid visibility. valid values are "public" and "private")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call(editor_, "POST", "/parameters", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(APICodeOf(r), c.code);
    // An empty message in the table means that the text is not checked.
    if (!c.message.empty()) {
      EXPECT_EQ(bodyOf(r)["error"], c.message);
    }
  }
  // One count after the loop covers all the cases: a refused creation must leave no audit entry.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'create_variant'"), 0);
}

TEST_P(ParametersApiTest, OnlyOwnersAndEditorsReachTheThreeEndpoints) {
  struct Case {
    const store::UserRecord* who;
    int status, code;
  } cases[] = {
      {&owner_, 200, 0}, {&editor_, 200, 0}, {&viewer_, 403, 22}, {&stranger_, 404, 4}, {&admin_, 403, 22},
  };
  const std::string values = "/parameters/" + std::to_string(public_.Id.Int64());
  // Makes the variant's overrides without storing values in them, so an allowed caller gets past
  // the role check and then finds nothing to read.
  ASSERT_TRUE(reports::VariantOverridesManager().Create(std::to_string(public_.Id.Int64())));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who->Username);
    // The std::string wrappers give the three tuples one type, which a braced list needs for its
    // elements.
    for (const auto& [method, path, body] :
         {std::tuple{"GET", std::string("/controls"), std::string()},
          std::tuple{"GET", values, std::string()},
          std::tuple{"POST", std::string("/parameters"), create(item("title", "string", R"("Q1")"))}}) {
      SCOPED_TRACE(path);
      Reply r = call(*c.who, method, path, body);
      // A variant whose overrides hold no values is not found.
      const int want = c.status == 200 && path == values ? 404 : c.status;
      // For a refused caller the expected status stays the same on the values path: a viewer gets
      // 403 there and not 404, so the role is checked before the values are looked up.
      EXPECT_EQ(r.status, want) << r.body;
    }
  }
  // Goes to the server directly because call() builds its path from the item's GUID. The status
  // equals that of unknown content; only the code, 2 against 4, tells them apart.
  Reply notGuid = server_->Do("GET", "/__api__/content/not-a-guid/controls", "",
                              {"X-Test-Key-User: " + std::to_string(editor_.Id)});
  EXPECT_EQ(notGuid.status, 404);
  EXPECT_EQ(APICodeOf(notGuid), 2);
}

TEST_P(ParametersApiTest, ControlsAreReadFromTheActiveBundle) {
  Reply listed = call(editor_, "GET", "/controls");
  ASSERT_EQ(listed.status, 200) << listed.body;
  json controls = bodyOf(listed);
  EXPECT_EQ(controls["version"], 1);
  ASSERT_EQ(controls["parameters"].size(), 10u);
  EXPECT_EQ(controls["parameters"][0]["name"], "shown");

  // Server.NewParameterizationEnabled is off here, as it is unless set: a
  // missing file is then the setting's doing, and the log says so.
  const std::string setting = "Parameter sets cannot be saved while Server.NewParameterizationEnabled is off";
  // The cases run in order and nothing is restored between them: the file is damaged, then
  // removed, then the item loses its bundle. Reading the controls tells the three apart by code,
  // while creation answers 167 to each.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int controlsCode, createCode;
    bool namesSetting;
  } cases[] = {
      {"not JSON", [&] { std::ofstream(controlsFile_) << "{not json"; }, 167, 167, false},
      {"no file", [&] { fs::remove(controlsFile_); }, 4, 167, true},
      {"no bundle", [&] { setApp(app_, "bundle_id = NULL"); }, 1, 167, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Made afresh for each case, so the text holds nothing logged for an earlier one.
    zqlog::testing::DefaultLoggerCapture log;
    EXPECT_EQ(APICodeOf(call(editor_, "GET", "/controls")), c.controlsCode);
    EXPECT_EQ(APICodeOf(call(editor_, "POST", "/parameters", create(item("title", "string", R"("Q1")")))),
              c.createCode);
    // Checked in both directions: the setting must be named when the file is absent and must not
    // be when the file is malformed or there is no bundle.
    EXPECT_EQ(log.Text().find(setting) != std::string::npos, c.namesSetting) << log.Text();
  }
}

TEST_P(ParametersApiTest, ValuesOfTheDefaultVariantComeFromItsActiveRendering) {
  // Belongs to plain_ and is public, so the 4 expected below comes from the item mismatch and not
  // from the variant's visibility.
  store::Variant other = stored(plain_.Id, "elsewhere", false, store::VisibilityPublic, owner_.Id);
  const std::string defaultPath = "/parameters/" + std::to_string(default_.Id.Int64());
  EXPECT_EQ(APICodeOf(call(editor_, "GET", defaultPath)), 4);  // no rendering
  EXPECT_EQ(APICodeOf(call(editor_, "GET", "/parameters/abc")), 2);
  EXPECT_EQ(APICodeOf(call(editor_, "GET", "/parameters/" + std::to_string(other.Id.Int64()))), 4);

  store::Rendering rendering;
  rendering.AppId = app_.Id;
  rendering.VariantId = default_.Id;
  rendering.RenderTime = std::chrono::system_clock::now();
  // Must precede the update and the directory below, as both use the rendering's id.
  ASSERT_TRUE(store::CreateRendering(*store_, rendering));
  // Points the variant at the new rendering, which makes it the active one.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE variants SET rendering_id = ? WHERE id = ?"), rendering.Id.Int64(),
                           default_.Id.Int64()));
  const std::string dir = reports::GetRenderingDir(app_.Id, default_.Id.Int64(), rendering.Id.Int64());
  fs::create_directories(dir);
  EXPECT_EQ(APICodeOf(call(editor_, "GET", defaultPath)), 4);  // rendered without stored values
  std::ofstream(dir + "/.hlx.parameters.json") << R"({"items":null})";
  Reply r = call(editor_, "GET", defaultPath);
  EXPECT_EQ(r.status, 200) << r.body;
  // A null list comes back as null and is not turned into an empty array.
  EXPECT_EQ(r.body, R"({"items":null})");
}

// The item is locked first, yet the request must still answer 200 with a task id.
TEST_P(ParametersApiTest, ARenderOnRequestIgnoresTheLockAndReportsIntoItsTask) {
  setApp(app_, "locked = TRUE");
  Reply r = call(editor_, "POST", "/parameters", create(item("title", "string", R"("Q1")"), R"("render":true,)"));
  ASSERT_EQ(r.status, 200) << r.body;
  json body = bodyOf(r);
  ASSERT_TRUE(body.contains("render_task_id")) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'variant_render'"), 1);
  // The render itself is expected to fail; the request has succeeded all the same, and the failure
  // is looked up through the task.
  expectFailedRender(editor_, body["render_task_id"].get<std::string>());
}

// TEST_P only defines the tests; this supplies the parameters they run with.
HALYARD_INSTANTIATE_BACKENDS(ParametersApiTest);

}  // namespace
}  // namespace halyard::api::parameters
