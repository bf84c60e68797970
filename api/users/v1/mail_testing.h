// Mail doubles of the user endpoint tests: a sender that keeps what it is
// given, and a real SMTP server (aiosmtpd) writing into a maildir.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mailsender/factory.h"
#include "mailsender/sender.h"
#include "util/testing/ports.h"

namespace halyard::api::users::v1 {
namespace {

// Delivery as the real senders do it: the message is composed first, so a
// composing refusal is a sending failure.
class capturingSender final : public mailsender::MailSender {
 public:
  bool IsConfigured() const override { return true; }
  Status Send(const Context& ctx, const mailsender::Message& message) const override {
    auto parsed = message.Export();
    if (!parsed) return std::unexpected(parsed.error());
    if (fail) return std::unexpected(errors::New("connection refused"));
    std::lock_guard lock(mu);
    sent.push_back(*parsed);
    const auto* attrs = ctx.Value(mailsender::emailAttributesCtxKey);
    triggers.push_back(attrs && !attrs->empty() ? attrs->front().Value.AsString() : "");
    return {};
  }
  // As the mail queue does, at once: the callback hears only of a failure.
  void SendAsync(const Context& ctx, std::shared_ptr<const mailsender::Message> message,
                 std::function<void(const Error&)> callback) const override {
    if (Status s = Send(ctx, *message); !s && callback) callback(s.error());
  }
  bool fail = false;
  mutable std::mutex mu;
  mutable std::vector<mailsender::ParsedMessage> sent;
  mutable std::vector<std::string> triggers;
};

class factory final : public mailsender::MailSenderFactory {
 public:
  std::shared_ptr<const mailsender::MailSender> Create() const override { return sender; }
  std::shared_ptr<capturingSender> sender = std::make_shared<capturingSender>();
};

// aiosmtpd writing each received mail into a maildir.
class mailServer {
 public:
  mailServer() {
    dir_ = std::filesystem::temp_directory_path() / ("halyard-mail-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    port_ = util::testing::FreeLoopbackPort();
    std::string listen = "127.0.0.1:" + std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/python3", "python3", "-m", "aiosmtpd", "-n", "-l", listen.c_str(), "-c",
              "aiosmtpd.handlers.Mailbox", dir_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !accepts(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~mailServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  int port() const { return port_; }
  std::vector<std::string> mails() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "new", ec)) {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      out.push_back(ss.str());
    }
    return out;
  }

 private:
  bool accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The mails the server has received, waiting up to five seconds for one.
inline std::vector<std::string> waitForMails(const mailServer& server) {
  std::vector<std::string> mails;
  for (int i = 0; i < 100 && mails.empty(); i++) {
    mails = server.mails();
    if (mails.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return mails;
}

// A quoted-printable text with its soft breaks and "=3D" undone.
inline std::string unquotePrintable(const std::string& mail) {
  std::string out;
  for (size_t i = 0; i < mail.size(); i++) {
    if (mail.compare(i, 2, "=\n") == 0) { i += 1; continue; }
    if (mail.compare(i, 3, "=\r\n") == 0) { i += 2; continue; }
    if (mail.compare(i, 3, "=3D") == 0) { out += '='; i += 2; continue; }
    out += mail[i];
  }
  return out;
}

}  // namespace
}  // namespace halyard::api::users::v1
