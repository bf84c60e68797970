#include "util/crypt/transport.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "util/crypt/ca.h"
#include "util/crypt/session_tls.h"
#include "util/net_error.h"
#include "util/testing/net.h"

namespace halyard::util::crypt {
namespace {

// A TLS echo server on loopback holding one certificate; maxVersion limits
// the protocol it offers. It answers one read per connection.
class LoopbackTLSServer {
 public:
  LoopbackTLSServer(const std::string& certPEM, const std::string& keyPEM, int maxVersion = 0) {
    std::signal(SIGPIPE, SIG_IGN);  // a refused client may close before the server writes
    ctx_ = testing::NewTLSServerContext(certPEM, keyPEM);
    EXPECT_NE(ctx_, nullptr);
    if (maxVersion != 0) SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    listen_ = testing::ListenLoopback();
    EXPECT_GE(listen_, 0);
    port_ = testing::LocalPort(listen_);
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackTLSServer() {
    shutdown(listen_, SHUT_RDWR);  // wakes the blocked accept
    thread_.join();
    close(listen_);
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }
  std::string serverNameSeen() {
    std::lock_guard lock(mu_);
    return sni_;
  }

 private:
  void serve() {
    for (;;) {
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
          std::lock_guard lock(mu_);
          sni_ = name;
        }
        char buf[256];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) SSL_write(ssl, buf, n);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      close(fd);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string sni_;
};

std::string keyPEM(const SignedCertificate& leaf) { return *leaf.key->MarshalECPrivateKeyPEM(); }

class SessionTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = NewCA();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = *ca;
  }
  std::shared_ptr<const CA> ca_;
};

TEST_F(SessionTransportTest, HandshakesTLS13WithTheSessionLeaf) {
  auto texts = NewSessionTLSProvider(ca_)->Generate();
  ASSERT_TRUE(texts);
  LoopbackTLSServer server(texts->sessionTLSCert, texts->sessionTLSKey);
  ASSERT_EQ(ca_->Transport(), ca_->Transport());  // one shared transport

  // The pinned name is verified whatever host name is dialled.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto conn = ca_->Transport()->Connect(host, server.port());
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ((*conn)->ProtocolVersion(), "TLSv1.3");
    EXPECT_EQ((*conn)->PeerCertificate()->CommonName(), "HALYARD_SESSION_CN");
    ASSERT_TRUE((*conn)->Write("ping"));
    char buf[16];
    io::IOResult r = (*conn)->Read(buf);
    ASSERT_TRUE(r) << r.err->Message();
    EXPECT_EQ(std::string(buf, r.n), "ping");
    r = (*conn)->Read(buf);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(errors::Is(*r.err, io::ErrEOF)) << r.err->Message();
    EXPECT_TRUE((*conn)->Close());
    EXPECT_EQ(server.serverNameSeen(), "HALYARD_SESSION_CN");
  }
}

TEST_F(SessionTransportTest, RefusesServersItMustNotTrust) {
  auto good = ca_->Sign({"HALYARD_SESSION_CN"}, {});
  auto otherName = ca_->Sign({"other.example"}, {"127.0.0.1"});
  auto otherCA = NewCA();
  ASSERT_TRUE(good && otherName && otherCA);
  auto foreign = (*otherCA)->Sign({"HALYARD_SESSION_CN"}, {});
  ASSERT_TRUE(foreign);

  struct Case {
    std::string name;
    const SignedCertificate& leaf;
    int maxVersion;
    std::string reason;
  };
  const Case cases[] = {
      {"TLS 1.2 only", *good, TLS1_2_VERSION, "protocol version"},
      {"leaf for another name", *otherName, 0, "certificate verify failed: hostname mismatch"},
      {"leaf from another root", *foreign, 0,
       "certificate verify failed: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackTLSServer server(c.leaf.cert->PEM(), keyPEM(c.leaf), c.maxVersion);
    auto conn = ca_->Transport()->Connect("127.0.0.1", server.port());
    ASSERT_FALSE(conn);
    const std::string& msg = conn.error().Message();
    EXPECT_TRUE(
        msg.starts_with("tls handshake with 127.0.0.1:" + std::to_string(server.port()) + ": "))
        << msg;
    EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
  }
}

TEST_F(SessionTransportTest, ReportsAPortNobodyListensOn) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const std::uint16_t port = testing::LocalPort(fd);
  close(fd);  // bound, never listened: the port refuses connections

  auto conn = ca_->Transport()->Connect("127.0.0.1", port);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  // The system error stays readable for callers that retry refused dials.
  const auto* op = errors::As<netOpError>(conn.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Errno(), ECONNREFUSED);
  EXPECT_FALSE(op->Timeout());
}

}  // namespace
}  // namespace halyard::util::crypt
