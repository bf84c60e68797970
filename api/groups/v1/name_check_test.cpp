#include "api/groups/v1/name_check.h"

#include <gtest/gtest.h>

#include <string>

#include "store/testing/identity_test_fixture.h"

namespace halyard::api::groups::v1 {
namespace {

class GroupNameCheckTest : public store::testing::IdentityTest {};

TEST_P(GroupNameCheckTest, RefusesEmptyOverlongAndTakenNames) {
  MakeGroup("staff", MakeUser("u"));
  struct Case {
    const char* name;
    std::string group;
    bool unique;
    int wantCode;  // 0: accepted
    std::string wantMessage;
  } cases[] = {
      {"free name", "eng", true, 0, ""},
      {"taken, uniqueness not asked", "staff", false, 0, ""},
      {"taken", "staff", true, 15, "The requested group name is already in use."},
      {"another case is another name", "Staff", true, 0, ""},
      {"empty", "", false, 14, "Group name cannot be empty."},
      {"4096 bytes", std::string(4096, 'g'), true, 0, ""},
      {"4097 bytes", std::string(4097, 'g'), false, 14,
       "Group name must be between less than 4096 alphanumeric characters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = ValidateGroupName(*store_, c.group, c.unique);
    if (c.wantCode == 0) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(store::testing::ApiCode(st.error()), c.wantCode);
    EXPECT_EQ(st.error().Message(), c.wantMessage);
  }
}

HALYARD_INSTANTIATE_BACKENDS(GroupNameCheckTest);

}  // namespace
}  // namespace halyard::api::groups::v1
