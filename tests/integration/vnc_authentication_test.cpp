// Our VNC authentication response against real servers: x11vnc on Xvfb and TigerVNC's Xvnc,
// each with a password file, through the handshake up to the security result.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "rfb/auth/vnc_authentication.h"
#include "rfb/big_endian.h"
#include "rfb/crypto/rfb_crypto_portable.h"
#include "rfb/crypto/rfb_crypto_system.h"
#include "rfb/rfb_messages.h"
#include "rfb/rfb_security.h"
#include "support/vnc_server.h"

namespace {

using platform::Bytes;
using testing_support::VncServer;

// A blocking loopback connection that gives up after a few seconds of silence.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(testing_support::connectLoopback(port, std::chrono::seconds(10))) {
    if (fd_ < 0) throw std::runtime_error("could not connect");
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Bytes read(std::size_t count) {
    Bytes out(count);
    std::size_t done = 0;
    while (done < count) {
      const auto n = ::recv(fd_, out.data() + done, count - done, 0);
      if (n <= 0) throw std::runtime_error("the server closed or went silent");
      done += static_cast<std::size_t>(n);
    }
    return out;
  }
  void write(const Bytes& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("send failed");
    }
  }

 private:
  int fd_;
};

// The handshake of an RFB 3.8 client up to the security result; the result's status.
std::uint32_t authenticate(std::uint16_t port, const std::string& password) {
  Connection connection(port);
  const auto [major, minor] = rfb::RFBMessages::parseVersion(connection.read(12));
  EXPECT_EQ(major, 3);
  EXPECT_GE(minor, 8);
  connection.write(rfb::RFBMessages::protocolVersion(8));
  const auto count = connection.read(1)[0];
  const auto offered = connection.read(count);
  EXPECT_EQ(rfb::RFBSecurity::select(offered, ""), rfb::RFBSecurity::vnc);
  connection.write({rfb::RFBSecurity::vnc});
  const auto challenge = connection.read(16);
  const auto response = rfb::VNCAuthentication::response(password, challenge, rfb::RFBCryptoSystem());
  EXPECT_EQ(response, rfb::VNCAuthentication::response(password, challenge, rfb::RFBCryptoPortable()));
  connection.write(response);
  return rfb::u32(connection.read(4), 0);
}

class VncAuthenticationWithServer : public testing::TestWithParam<VncServer::Kind> {};

INSTANTIATE_TEST_SUITE_P(Servers, VncAuthenticationWithServer,
                         testing::Values(VncServer::Kind::x11vnc, VncServer::Kind::xvnc),
                         [](const testing::TestParamInfo<VncServer::Kind>& kind) {
                           return kind.param == VncServer::Kind::x11vnc ? std::string("x11vnc") : std::string("Xvnc");
                         });

TEST_P(VncAuthenticationWithServer, AcceptsOurResponseAndRefusesAWrongPassword) {
  if (!VncServer::available(GetParam())) GTEST_SKIP() << "the VNC server is not installed";
  // Nine characters: the server keeps eight, and so does the key.
  const VncServer server(GetParam(), std::string("s3cr\xC3\xA9t-x"));
  EXPECT_EQ(authenticate(server.port(), "s3cr\xC3\xA9t-x"), 0u) << "log: " << server.logPath();
  EXPECT_EQ(authenticate(server.port(), "s3cr\xC3\xA9t-Z"), 0u) << "the ninth byte must not count";
  EXPECT_NE(authenticate(server.port(), "s3cret-x"), 0u);
}

}  // namespace
