#include "cmd/accountctl/selectors.h"

#include <gtest/gtest.h>

#include "store/testing/identity_test_fixture.h"

namespace halyard::accountctl {
namespace {

class SelectorsTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    ann_ = MakeUser("pann", "ann");
    admins_ = MakeGroup("admins", ann_);
  }

  // Parses the words with a fresh set, as a command would.
  template <class Selector>
  Selector parse(const std::vector<std::string>& words, const std::string& entity, const std::string& prefix) {
    flag::FlagSet flags("test command flags", flag::ErrorHandling::kContinueOnError);
    Selector s;
    s.ParseFlags(flags, entity, prefix, "delete");
    EXPECT_TRUE(flags.Parse(words));
    return s;
  }

  store::UserRecord ann_;
  store::GroupRecord admins_;
};

TEST_P(SelectorsTest, FindsOneUserOrWordsTheFailure) {
  const std::string missing =
      "Error: Could not get record for user %s '%s'. Ensure that the user exists with the 'list' command: The "
      "requested object does not exist.";
  struct Case {
    std::vector<std::string> words;
    std::string wantError;  // empty: ann found
  } cases[] = {
      {{"-username", "ANN"}, ""},
      {{"-user-id", std::to_string(ann_.Id)}, ""},
      {{"-user-guid", ann_.Guid.String()}, ""},
      {{"-user-guid", "{" + ann_.Guid.String() + "}"}, ""},
      {{"-user-guid", "urn:uuid:" + ann_.Guid.String()}, ""},
      {{"-user-guid", "garbage"}, Sprintf(missing, "guid", "garbage")},
      {{"-username", "nobody"}, Sprintf(missing, "name", "nobody")},
      {{"-user-id", "-3"}, Sprintf(missing, "id", "-3")},
      {{"-username", "ann", "-user-id", std::to_string(ann_.Id)},
       "Specify only one of -username or -user-id or -user-guid. They cannot be used together."},
      {{"-user-id", "0"}, "Specify a user using one of -username <name>, -user-id <id>, -user-guid <guid>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    UserFromCLI sel = parse<UserFromCLI>(c.words, "user", "user");
    store::UserRecord found;
    Status st = sel.Lookup(*store_, found);
    if (c.wantError.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(found.Id, ann_.Id);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.wantError);
    EXPECT_EQ(found.Id, 0);
    // Only a selector that was not used gives the blank kind.
    EXPECT_EQ(errors::As<PrincipalBlankError>(st.error()) != nullptr, !sel.PassedAsArgument());
  }
}

TEST_P(SelectorsTest, MatchesGroupNamesExactlyUnderTheirOwnPrefix) {
  struct Case {
    std::vector<std::string> words;
    bool found;
  } cases[] = {
      {{"-target-groupname", "admins"}, true},
      {{"-target-groupname", "Admins"}, false},
      {{"-target-group-guid", admins_.Guid.String()}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    GroupFromCLI sel = parse<GroupFromCLI>(c.words, "target group", "target-group");
    store::GroupRecord found;
    Status st = sel.Lookup(*store_, found);
    EXPECT_EQ(static_cast<bool>(st), c.found);
    if (c.found) {
      EXPECT_EQ(found.Id, admins_.Id);
      ASSERT_TRUE(found.Users.has_value());
      EXPECT_EQ(found.Users->size(), 1u);
    } else {
      EXPECT_EQ(st.error().Message(),
                "Error: Could not get record for target group name 'Admins'. Ensure that the target group exists with "
                "the 'list' command: The requested object does not exist.");
    }
  }
}

TEST(SelectorFlagsTest, NamesTheOptionsAfterThePrefix) {
  flag::FlagSet flags("transfer command flags", flag::ErrorHandling::kContinueOnError);
  UserFromCLI source;
  source.ParseFlags(flags, "source user", "source-user", "transfer from");
  ASSERT_NE(flags.Lookup("source-username"), nullptr);
  EXPECT_EQ(flags.Lookup("source-username")->usage, "Username of source user to transfer from.");
  EXPECT_EQ(flags.Lookup("source-user-id")->usage, "ID of source user to transfer from.");
  EXPECT_EQ(flags.Lookup("source-user-name"), nullptr);
  GroupFromCLI group;
  group.ParseFlags(flags, "group", "group", "delete");
  EXPECT_EQ(flags.Lookup("groupname")->usage, "Name of group to delete.");
}

HALYARD_INSTANTIATE_BACKENDS(SelectorsTest);

}  // namespace
}  // namespace halyard::accountctl
