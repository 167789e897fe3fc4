// Security negotiation and authentication of the client session: between the version
// exchange and ClientInit.

#include <string>
#include <vector>

#include "rfb/auth/ard_authentication.h"
#include "rfb/auth/vnc_authentication.h"
#include "rfb/crypto/rfb_block_crypto.h"
#include "rfb/rfb_error.h"
#include "rfb/rfb_security.h"
#include "rfb/rfb_reader.h"
#include "rfb/rfb_session.h"

namespace rfb {
namespace {

constexpr const char* kRefused = "The server refused the connection";
constexpr const char* kFailed = "Authentication failed";
// In bytes, so the longest accepted prime has 8192 bits.
constexpr int kLargestAppleKey = 1024;

std::string joined(const std::vector<std::uint8_t>& types) {
  std::string out;
  for (const auto type : types) {
    if (!out.empty()) out += ", ";
    out += std::to_string(type);
  }
  return out;
}

}  // namespace

// Settles the security type in one of two ways: under minor version 3 the server dictates it as a
// 32-bit number and gets no reply; otherwise it offers a list, and the choice is sent back as one
// byte.
boost::asio::awaitable<std::uint8_t> RFBSession::chooseSecurity(const RFBCredentials& credentials) {
  if (spokenMinor_ == 3) {
    const auto type = co_await reader_->readU32();
    // A 3.3 server may follow a refusal with a reason; it is not read.
    if (type == 0) throw RFBError::authenticationFailed(kRefused);
    // Checked before the narrowing below, which would turn 258 into 2, a different type.
    if (type > 255) throw RFBError::unsupportedSecurity({});
    co_return static_cast<std::uint8_t>(type);
  }
  const auto count = co_await reader_->readU8();
  if (count == 0) {
    // An empty list is a refusal; a reason is read only from minor version 8 on.
    if (spokenMinor_ < 8) throw RFBError::authenticationFailed(kRefused);
    std::string reason;
    // Failing to read the reason must not hide the refusal itself, so the general text stands in
    // for it.
    try {
      reason = co_await reader_->readReason();
    } catch (...) {
      reason.clear();
    }
    throw RFBError::authenticationFailed(reason.empty() ? kRefused : reason);
  }
  const auto types = co_await reader_->readExactly(count);
  const std::vector<std::uint8_t> offered(types.begin(), types.end());
  log("Offered security " + joined(offered));
  const auto chosen = RFBSecurity::select(offered, credentials.username);
  // Nothing has been sent yet at this point; the error carries the whole offer.
  if (!chosen) throw RFBError::unsupportedSecurity(offered);
  platform::Bytes choice(1, *chosen);
  co_await send(std::move(choice));
  co_return *chosen;
}

// Runs the exchange for the type that chooseSecurity returned. It only sends the client's answer;
// the server's verdict is read by expectSecurityResult.
boost::asio::awaitable<void> RFBSession::authenticate(std::uint8_t type, const RFBCredentials& credentials) {
  switch (type) {
    case RFBSecurity::none: co_return;
    case RFBSecurity::vnc: {
      // The challenge is a fixed 16 bytes with no length in front.
      const auto challenge = co_await reader_->readExactly(16);
      const auto crypto = RFBCrypto::makeDefault();
      co_await send(VNCAuthentication::response(credentials.password, challenge, *crypto));
      co_return;
    }
    case RFBSecurity::appleRemoteDesktop: {
      // Wire order is a two-byte generator, the key length, then the prime and the server's public
      // key, both of that length.
      auto generator = co_await reader_->readExactly(2);
      const int length = co_await reader_->readU16();
      // Checked before the length sizes two reads and the private key; 128 means a 1024-bit
      // exchange.
      if (length < 1 || length > kLargestAppleKey)
        throw RFBError::protocolError("Apple auth key length " + std::to_string(length));
      auto prime = co_await reader_->readExactly(static_cast<std::size_t>(length));
      auto serverPublic = co_await reader_->readExactly(static_cast<std::size_t>(length));
      // A private key supplied with the credentials takes precedence; otherwise a random one is
      // made to the prime's length.
      auto privateKey = credentials.diffieHellmanPrivateKey ? *credentials.diffieHellmanPrivateKey
                                                            : ARDAuthentication::randomPrivateKey(length);
      log("Apple auth " + std::to_string(8 * length) + "-bit Diffie-Hellman");
      const auto crypto = RFBCrypto::makeDefault();
      const ARDAuthentication::Material material{std::move(generator),    std::move(prime),
                                                 std::move(serverPublic), std::move(privateKey),
                                                 credentials.username,    credentials.password};
      auto response = ARDAuthentication::derive(material, *crypto);
      co_await send(std::move(response.wireBytes));
      co_return;
    }
    // Under minor version 3 the type comes straight from the server without passing through
    // RFBSecurity::select, so an unhandled one ends here.
    default: throw RFBError::unsupportedSecurity({type});
  }
}

// Returns normally on success and throws on failure. Before minor version 8 no result follows type
// none, and waiting for one would consume the bytes of the next message or stall.
boost::asio::awaitable<void> RFBSession::expectSecurityResult(std::uint8_t type) {
  if (spokenMinor_ < 8 && type == RFBSecurity::none) co_return;
  const auto result = co_await reader_->readU32();
  if (result == 0) co_return;
  // Older servers send no reason after a failure, so none is awaited.
  if (spokenMinor_ < 8) throw RFBError::authenticationFailed(kFailed);
  std::string reason;
  try {
    reason = co_await reader_->readReason();
  } catch (...) {
    reason.clear();
  }
  throw RFBError::authenticationFailed(reason.empty() ? kFailed : reason);
}

}  // namespace rfb
