/*
 * Fixes the wording and the equality of tunnel errors. Kinds that carry a text put it after a
 * fixed prefix, and the others have one fixed sentence. Code that compares errors relies on both
 * kind and text.
 */
#include <gtest/gtest.h>

#include "tunnel/tunnel_error.h"

namespace {

using tunnel::TunnelError;

TEST(TunnelError, Descriptions) {
  const std::pair<TunnelError, const char*> cases[] = {
      {TunnelError::invalidMessage("x"), "Invalid message: x"},
      {TunnelError::signaling(""), "Signaling: "},
      {TunnelError::serviceUnavailable("needs-accessibility"),
       "The computer can't provide this service: needs-accessibility"},
      {TunnelError::socket("bind: Address in use"), "Socket: bind: Address in use"},
      {TunnelError::invalidKey(), "Invalid key"},
      {TunnelError::handshakeFailed(), "Handshake failed"},
      {TunnelError::notPaired(), "The devices are not paired"},
      {TunnelError::peerOffline(), "The Mac is not online"},
      {TunnelError::unreachable(), "No network path to the Mac"},
      {TunnelError::declined(), "The computer declined the connection"},
      {TunnelError::timedOut(), "Timed out"},
      {TunnelError::closed(), "The tunnel closed"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.description(), text);
    // what() returns a C string, so the contents are compared and not the pointers; both accessors
    // must give the same text.
    EXPECT_STREQ(error.what(), text);
  }
}

TEST(TunnelError, EqualityIsCaseAndText) {
  EXPECT_EQ(TunnelError::signaling("replaced"), TunnelError::signaling("replaced"));
  // The trailing space matters: texts are compared exactly, without trimming.
  EXPECT_FALSE(TunnelError::signaling("replaced") == TunnelError::signaling("replaced "));
  // The same text under another kind is a different error.
  EXPECT_FALSE(TunnelError::signaling("replaced") == TunnelError::socket("replaced"));
  EXPECT_EQ(TunnelError::closed(), TunnelError::closed());
  EXPECT_FALSE(TunnelError::closed() == TunnelError::timedOut());
}

}  // namespace
