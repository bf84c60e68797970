/*
 * Pushes environment JSON through decoding, validation, hydration into a store record and
 * rendering back to JSON. The first two tests stop at the decoder or validator and compare error
 * codes or decoder messages, so they pin the order of checks as well as the checks themselves. The
 * last test carries one environment the whole way, then uses its record as the stored side of an
 * update. The boolean handed to validation, hydration and output is the volume switch, and the
 * last test exercises both of its positions.
 */
#include "api/environments/v1/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api/api_error.h"

namespace halyard::api::environments::v1 {
namespace {

// Folds a Status into one number a table can hold: 0 for success, the code of an ApiError, and -1
// for any other error, so a plain error cannot pass for an expected code.
int codeOf(const Status& st) {
  if (st) return 0;
  const ApiError* e = AsApiError(st.error());
  return e == nullptr ? -1 : e->Code;
}

// Uses EXPECT because gtest's ASSERT macros only work in functions returning void. A body that
// fails to decode is recorded as a failure and the DTO is returned as far as it was filled.
createEnvironmentInputDTO decodeCreate(const std::string& body) {
  createEnvironmentInputDTO in;
  Status st = in.UnmarshalJSON(body);
  EXPECT_TRUE(st) << st.error().Message();
  return in;
}

// Members without the surrounding braces, so a case can append its own: "{" + kValid +
// R"(,"matching":"Any"})" is a valid body with one bad field.
const std::string kValid = R"("title":"Base","cluster_name":"Kubernetes","name":"ghcr.io/team/base:1")";

TEST(EnvironmentRecords, CreationIsValidatedFieldByFieldInOrder) {
  // Forty two-byte characters: 40 letters but 80 bytes. As a title they must be refused with 168.
  std::string twoByte;
  for (int i = 0; i < 40; ++i) twoByte += "\xc3\xa9";
  struct Case {
    std::string body;
    int code;
  } cases[] = {
      {"{" + kValid + "}", 0},
      {R"({"cluster_name":"Kubernetes","name":"a"})", 168},
      {R"({"title":null,"cluster_name":"Kubernetes","name":"a"})", 168},
      {R"({"title":")" + twoByte + R"(","cluster_name":"Kubernetes","name":"a"})", 168},
      // The title is checked before the cluster name.
      {R"({"cluster_name":"kubernetes","name":"a"})", 168},
      {R"({"title":"t","cluster_name":"kubernetes","name":"a"})", 170},
      {R"({"title":"t","cluster_name":"Kubernetes","name":"with space"})", 171},
      {"{" + kValid + R"(,"matching":"Any"})", 172},
      {"{" + kValid + R"(,"python":{"installations":[{"version":"3.11","path":"rel/python"}]}})", 173},
      {"{" + kValid + R"(,"r":{"installations":[{"version":"4.3","path":"/opt/R/bin/R"}]}})", 174},
      {"{" + kValid + R"(,"volume_mounts":[{"source":{"volume_type":"pvc","pvc_name":"c"},"target":{"path":"/"}}]})",
       254},
  };
  // Decoding has to succeed for each body, including the bad ones; the expected code must come
  // from the validator. The trace prints the body, which is all that tells the cases apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    createEnvironmentInputDTO in = decodeCreate(c.body);
    EXPECT_EQ(codeOf(validateCreateEnvironmentInput(in, true)), c.code);
  }
}

// Both fields of the first body are bad, and 177 must win. Inside the raw string \t stays a JSON
// escape, so the decoder is what turns it into a real tab.
TEST(EnvironmentRecords, UpdateChecksTheSupervisorBeforeMatchingAndRefusesTheName) {
  updateEnvironmentInputDTO in;
  ASSERT_TRUE(in.UnmarshalJSON(R"({"title":"t","supervisor":"a\tb","matching":"sometimes"})"));
  EXPECT_EQ(codeOf(validateUpdateEnvironmentInput(in, true)), 177);

  updateEnvironmentInputDTO named;
  Status st = named.UnmarshalJSON(R"({"title":"t","name":"other"})");
  // The name is refused by the decoder, not the validator, so there is a message to compare and no
  // API code. The nested body shows that the strictness reaches into the installations too.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "json: unknown field \"name\"");
  Status nested = named.UnmarshalJSON(R"({"title":"t","python":{"installations":[{"path":"/p","arch":"x"}]}})");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().Message(), "json: unknown field \"arch\"");
}

TEST(EnvironmentRecords, StoredRecordsAndOutputFollowTheVolumeSwitch) {
  // The input is untidy on purpose: a null matching has to end up as "any", " NFS " as "nfs" and "
  // /mnt/data " without its spaces.
  createEnvironmentInputDTO in = decodeCreate(
      "{" + kValid +
      R"(,"matching":null,"python":{"installations":[{"version":"3.11.4","path":"/opt/python/bin/python3"}]},)"
      R"("volume_mounts":[{"source":{"volume_type":" NFS ","nfs_host":"files","nfs_export_path":"/export",)"
      R"("pvc_name":""},"target":{"path":" /mnt/data ","read_only":true}}]})");
  ASSERT_TRUE(validateCreateEnvironmentInput(in, true));
  store::EnvironmentRecord rec = hydrateEnvironmentRecord(in, true);
  EXPECT_EQ(rec.Matching, "any");
  EXPECT_EQ(rec.EnvironmentType, "Kubernetes");
  ASSERT_EQ(rec.Python().size(), 1u);
  EXPECT_EQ(rec.Python()[0].InstallationType, "Python");
  ASSERT_EQ(rec.Volumes.size(), 1u);
  EXPECT_EQ(rec.Volumes[0].VolumeType, "nfs");
  EXPECT_EQ(rec.Volumes[0].TargetPath, "/mnt/data");

  // The expected text below spells out the id, guid and times, so they are pinned here to fixed
  // values.
  rec.Id = store::EnvironmentId(7);
  rec.Guid = store::GUIDFromStringOrNil("5e9f0b0c-6d3e-4b7a-9a51-0d3b4c2a1f10");
  rec.Created = rec.Updated = std::chrono::sys_days(std::chrono::year(2025) / 3 / 4);
  // Left without its closing brace so that either the volume list or a bare "}" can follow. The
  // comparison is on text, so member order and explicit nulls count.
  const std::string head =
      R"({"id":"7","guid":"5e9f0b0c-6d3e-4b7a-9a51-0d3b4c2a1f10","created_time":"2025-03-04T00:00:00Z",)"
      R"("updated_time":"2025-03-04T00:00:00Z","title":"Base","description":null,"cluster_name":"Kubernetes",)"
      R"("name":"ghcr.io/team/base:1","environment_type":"Kubernetes","matching":"any","supervisor":null,)"
      R"("managed_by":null,"python":{"installations":[{"version":"3.11.4","path":"/opt/python/bin/python3"}]},)"
      R"("scrivel":{"installations":[]},"r":{"installations":[]},"tensorflow":{"installations":[]})";
  EXPECT_EQ(NewEnvironmentOutputDTO(rec, true).MarshalJSON(),
            head + R"(,"volume_mounts":[{"source":{"volume_type":"nfs","nfs_host":"files","nfs_export_path":"/export",)"
                   R"("pvc_name":""},"target":{"path":"/mnt/data","read_only":true}}]})");
  // The record still holds its mount here; with the switch off the key disappears altogether
  // instead of showing an empty list.
  EXPECT_EQ(NewEnvironmentOutputDTO(rec, false).MarshalJSON(), head + "}");
  EXPECT_EQ(NewListEnvironmentsOutputDTO({}, true), "[]");

  // Switched off, a broken volume list is accepted and nothing is stored.
  createEnvironmentInputDTO broken = decodeCreate(
      "{" + kValid + R"(,"volume_mounts":[{"source":{"volume_type":"disk"},"target":{"path":""}}]})");
  EXPECT_TRUE(validateCreateEnvironmentInput(broken, false));
  EXPECT_TRUE(hydrateEnvironmentRecord(broken, false).Volumes.empty());

  // An update keeps what the stored environment alone owns.
  updateEnvironmentInputDTO up;
  ASSERT_TRUE(up.UnmarshalJSON(R"({"title":"Renamed","matching":"exact"})"));
  ASSERT_TRUE(validateUpdateEnvironmentInput(up, true));
  // This overload starts from the stored record, which is how the name and id survive although the
  // body carries neither.
  store::EnvironmentRecord updated = hydrateEnvironmentRecord(rec, up, true);
  EXPECT_EQ(updated.Name, "ghcr.io/team/base:1");
  EXPECT_EQ(updated.Id, rec.Id);
  EXPECT_EQ(updated.Title.String, "Renamed");
  EXPECT_EQ(updated.Matching, "exact");
  // The stored record had one installation and one mount. Lists missing from the body replace the
  // stored ones with empty lists; nothing is merged.
  EXPECT_TRUE(updated.Python().empty());
  EXPECT_TRUE(updated.Volumes.empty());
}

}  // namespace
}  // namespace halyard::api::environments::v1
