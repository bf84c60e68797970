#include "services/content/tensorflow/metadata.h"

#include <gtest/gtest.h>

namespace halyard::services::content::tensorflow {
namespace {

// A signature of one input and one output of the given type and shape.
std::string sig(const std::string& dtype, const std::string& shape) {
  return R"({"inputs":{"x":{"dtype":")" + dtype + R"(","tensor_shape":)" + shape +
         R"(,"name":"x:0"}},"outputs":{"y":{"dtype":"DT_FLOAT","tensor_shape":{"dim":[]},"name":"y:0"}},)"
         R"("method_name":"tensorflow/serving/predict"})";
}

std::string metadata(const std::string& signatures) {
  return R"({"model_spec":{"name":"iris","signature_name":"","version":"7"},)"
         R"("metadata":{"signature_def":{"signature_def":{)" + signatures + "}}}}";
}

TEST(ModelMetadataText, TensorsReadAsThePageShowsThem) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {metadata(R"("s":)" + sig("DT_FLOAT", R"({"dim":[{"size":"-1","name":""},{"size":"3","name":"batch"}]})")),
       "<<A tensor of floating point values with shape (<any>, batch[3])>>"},
      {metadata(R"("s":)" + sig("DT_INT64", R"({"dim":[{"size":"2"}],"unknown_rank":true})")),
       "<<A tensor of 64-bit signed integers with shape (<unknown>)>>"},
      {metadata(R"("s":)" + sig("DT_HALF", R"({})")), "<<A tensor of DT_HALF with shape ()>>"},
      {metadata(R"("s":{"inputs":{"b":{"dtype":"DT_BOOL"},"a":{"dtype":"DT_STRING"}}})"),
       "{\n\t\t\"a\": <<A tensor of strings with shape ()>>\n\t\t\"b\": <<A tensor of booleans with shape ()>>\n\t}"},
      {metadata(R"("s":{"inputs":{}})"), "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto m = ParseModelMetadata(c.json);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(m->Signatures.at("s").Inputs.String(), c.want);
  }
  EXPECT_EQ(ParseModelMetadata(R"({"model_spec":{"name":7}})").error().Message(), "field name is not a string");
  EXPECT_EQ(ParseModelMetadata("not json").error().Message(), "the answer is not JSON");
}

TEST(ModelLandingPage, ShowsTheDefaultAndTheOtherSignaturesInNameOrder) {
  auto page = LoadMetadataTemplate();
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  const std::string floatSig = sig("DT_FLOAT", R"({"dim":[{"size":"-1"}]})");
  const std::string intSig = sig("DT_INT32", R"({"dim":[{"size":"-1"}]})");
  struct Case {
    std::string name, signatures;
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {"serve equal to the default",
       R"("serving_default":)" + floatSig + R"(,"serve":)" + floatSig + R"(,"__saved_model_init_op":)" + intSig,
       {"Default serving signature", "\"inputs\": &lt;&lt;A tensor of floating point values with shape "
                                     "(&lt;any&gt;)&gt;&gt;"},
       {"Additional serving signatures", "\"signature_name\": \"serve\"", "__saved_model_init_op", "32-bit"}},
      {"serve different from the default", R"("serving_default":)" + floatSig + R"(,"serve":)" + intSig,
       {"Default serving signature", "Additional serving signatures",
        "\"signature_name\": \"serve\"", "32-bit signed integers"},
       {}},
      {"no default", R"("zeta":)" + intSig + R"(,"alpha":)" + floatSig,
       {"Additional serving signatures", "\"signature_name\": \"alpha\""},
       {"Default serving signature"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseModelMetadata(metadata(c.signatures));
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    auto html = generateHTML(*page, "https://halyard.example.org/content/abc/v1/models/default", *m);
    ASSERT_TRUE(html.has_value()) << html.error().Message();
    EXPECT_NE(html->find("Your Tensorflow Model API is running."), std::string::npos);
    EXPECT_NE(html->find("Model: iris, version 7"), std::string::npos);
    EXPECT_NE(html->find("POST https://halyard.example.org/content/abc/v1/models/default:predict"), std::string::npos);
    EXPECT_NE(html->find("GET https://halyard.example.org/content/abc/v1/models/default/metadata"), std::string::npos);
    for (const std::string& s : c.shown) EXPECT_NE(html->find(s), std::string::npos) << s;
    for (const std::string& s : c.hidden) EXPECT_EQ(html->find(s), std::string::npos) << s;
    if (c.name == "no default") {
      EXPECT_LT(html->find("alpha"), html->find("zeta"));
    }
  }
}

TEST(ModelLandingPage, EscapesWhatTheModelServerSays) {
  auto page = LoadMetadataTemplate();
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  auto m = ParseModelMetadata(
      R"({"model_spec":{"name":"<script>alert(1)</script>","version":"1","signature_name":"<b>"}})");
  ASSERT_TRUE(m.has_value());
  auto html = generateHTML(*page, "/content/abc/v1/models/default", *m);
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(html->find("<script>"), std::string::npos);
  EXPECT_NE(html->find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html->find("Signature: &lt;b&gt;"), std::string::npos);
  EXPECT_EQ(html->find("Default serving signature"), std::string::npos);
}

}  // namespace
}  // namespace halyard::services::content::tensorflow
