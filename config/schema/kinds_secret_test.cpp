#include "config/kinds_secret.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "config/kinds.h"
#include "keysmith/crypt/crypter.h"
#include "zqlog/test_support.h"

namespace halyard::config {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kWarning =
    "A plain text value is potentially being used for the sensitive setting 'SMTP.Password'. The Configuration "
    "Appendix of the Orvane Halyard Admin Guide explains encrypted strings and how to use them to protect this value.";

class EncryptedStringTest : public ::testing::Test {
 protected:
  int warnings() const {
    std::string text = out_->Text();
    int n = 0;
    for (size_t at = text.find(kWarning); at != std::string::npos; at = text.find(kWarning, at + 1)) n++;
    return n;
  }

  std::shared_ptr<zqlog::testing::MemoryWriter> out_ = std::make_shared<zqlog::testing::MemoryWriter>();
  std::shared_ptr<zqlog::LoggerImpl> logger_ = zqlog::testing::NewTestLogger(out_);
  std::shared_ptr<keysmith::crypt::Crypter> crypter_ =
      keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
  std::shared_ptr<keysmith::crypt::Crypter> other_ =
      keysmith::crypt::NewCrypter(keysmith::crypt::NewKey(), nullptr, false);
};

TEST_F(EncryptedStringTest, SealedValueOpensWithoutWarning) {
  auto sealed = crypter_->Encrypt("s3cret");
  ASSERT_TRUE(sealed.has_value());
  EncryptedString s;
  ASSERT_TRUE(OpsFor<EncryptedString>::kOps.fromFile(&s, *sealed, false).has_value());
  s.Location = "SMTP.Password";
  EXPECT_EQ(s.TryDecrypt(*logger_, crypter_.get()), "s3cret");
  EXPECT_EQ(s.String(), *sealed);
  EXPECT_EQ(out_->Text(), "");
}

TEST_F(EncryptedStringTest, PlainTextWarnsOnceUntilSetAgain) {
  EncryptedString s("hunter2");
  s.Location = "SMTP.Password";
  EXPECT_EQ(s.TryDecrypt(*logger_, crypter_.get()), "hunter2");
  EXPECT_EQ(s.TryDecrypt(*logger_, crypter_.get()), "hunter2");
  EXPECT_EQ(warnings(), 1);
  EXPECT_THAT(out_->Text(), HasSubstr("level=warning"));

  // A copy of the record carries the flag along.
  EncryptedString copy = s;
  EXPECT_EQ(copy.TryDecrypt(*logger_, crypter_.get()), "hunter2");
  EXPECT_EQ(warnings(), 1);

  s.SetValue("hunter2");
  EXPECT_EQ(s.TryDecrypt(*logger_, crypter_.get()), "hunter2");
  EXPECT_EQ(warnings(), 2);
  EXPECT_THAT(out_->Text(), ::testing::Not(HasSubstr("hunter2")));
}

TEST_F(EncryptedStringTest, SuccessfulDecryptRearmsTheWarning) {
  EncryptedString s(*crypter_->Encrypt("s3cret"));
  s.Location = "SMTP.Password";
  // Sealed with another key: taken as plain text.
  EXPECT_EQ(s.TryDecrypt(*logger_, other_.get()), s.String());
  EXPECT_EQ(s.TryDecrypt(*logger_, crypter_.get()), "s3cret");
  EXPECT_EQ(s.TryDecrypt(*logger_, other_.get()), s.String());
  EXPECT_EQ(warnings(), 2);
}

TEST_F(EncryptedStringTest, NoDecrypterOrEmptyValueIsReturnedAsIs) {
  EncryptedString s("hunter2");
  EXPECT_EQ(s.TryDecrypt(*logger_, nullptr), "hunter2");
  EXPECT_EQ(EncryptedString().TryDecrypt(*logger_, crypter_.get()), "");
  EXPECT_FALSE(EncryptedString().IsSet());
  EXPECT_EQ(out_->Text(), "");
}

TEST_F(EncryptedStringTest, ConcurrentReadersWarnOnce) {
  EncryptedString s("hunter2");
  s.Location = "SMTP.Password";
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; i++) {
    readers.emplace_back([&] {
      for (int j = 0; j < 50; j++) EXPECT_EQ(s.TryDecrypt(*logger_, crypter_.get()), "hunter2");
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(warnings(), 1);
}

TEST(EncryptedStringKindTest, LoaderSeesTheKindAsEncrypted) {
  EXPECT_TRUE(OpsFor<EncryptedString>::kOps.encrypted);
  EXPECT_FALSE(OpsFor<std::string>::kOps.encrypted);
  EXPECT_FALSE(OpsFor<Duration>::kOps.encrypted);
}

}  // namespace
}  // namespace halyard::config
