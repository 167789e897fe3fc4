// The outbound queue and the session's input operations: coalescing while a write is in
// flight, the first failure, and the input gate.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "rfb/keysym.h"
#include "rfb/rfb_buttons.h"
#include "rfb/outbound.h"
#include "session_harness.h"
#include "support/async.h"
#include "support/child_process.h"

namespace {

using namespace session_testing;
using rfb::RFBEvent;
namespace E = rfb::RFBEncoding;

// Six bytes, so pointer(1, 0, 1079) is 05 01 00 00 04 37.
Bytes pointer(std::uint8_t buttons, unsigned x, unsigned y) {
  Bytes out{5, buttons};
  put16(out, x);
  put16(out, y);
  return out;
}

// Eight bytes: type 4, the down flag, two bytes of padding and the keysym.
Bytes key(bool down, std::uint32_t keysym) { return concat({Bytes{4, static_cast<std::uint8_t>(down), 0, 0}, u32(keysym)}); }

// A connected session whose writes are held from now on.
struct HeldSession : SessionHarness {
  HeldSession(unsigned width = 1920, unsigned height = 1080) {
    // Connecting has to come before holdWrites, since the handshake cannot go on while its own
    // writes are held. The number of writes made so far is noted in between, so that writesSince
    // can leave them out.
    connect(width, height);
    writesBefore = server.writeSizes().size();
    server.holdWrites();
  }
  std::vector<std::size_t> writesSince() const {
    const auto all = server.writeSizes();
    return {all.begin() + static_cast<std::ptrdiff_t>(writesBefore), all.end()};
  }
  std::size_t writesBefore = 0;
};

TEST(SessionInput, EverythingQueuedDuringAWriteLeavesInTheNextOne) {
  HeldSession h;
  h.session->sendPointer(1, 1, 0, false);
  // The first event must already be in flight. If it were still queued, the loop below would join
  // it and the sizes would no longer be 6 and 60000.
  ASSERT_TRUE(testing_support::waitUntil([&] { return h.server.heldWrites() == 1; }, 5s));
  // The modulo keeps x inside the 1920-pixel desktop, so clamping changes nothing. No move is
  // merged with another: all 10000 events must arrive.
  for (int i = 0; i < 10'000; ++i) h.session->sendPointer(i % 1920, 2, 1, false);
  h.server.releaseWrites();
  ASSERT_TRUE(h.server.waitForWritten(6 * 10'001));
  EXPECT_EQ(h.writesSince(), (std::vector<std::size_t>{6, 6 * 10'000}));
  const auto sent = h.server.receive(6 * 10'001);
  // Bytes 6 to 17 are the first two events of the loop, with x 0 and 1.
  EXPECT_EQ(Bytes(sent.begin() + 6, sent.begin() + 18), concat({pointer(1, 0, 2), pointer(1, 1, 2)})) << "in order";
}

TEST(SessionInput, PointerIsClampedAndCanReleaseInTheSameWrite) {
  SessionHarness h;
  h.connect(1920, 1080);
  // Both coordinates are outside 1920 × 1080 and are moved to the nearest pixel: -5 to 0 and 20000
  // to 1079.
  h.session->sendPointer(-5, 20000, 1, false);
  EXPECT_EQ(h.server.receive(6), pointer(1, 0, 1079));
  h.session->sendPointer(100, 200, rfb::RFBButtons::right, true);
  // The last argument asks for a release, which is a second event at the same place with no button
  // set.
  EXPECT_EQ(h.server.receive(12), concat({pointer(4, 100, 200), pointer(0, 100, 200)}));
}

TEST(SessionInput, PixelScrollWaitsForTheServersConfirmationAndClampsItsDeltas) {
  SessionHarness h;
  h.connect(1920, 1080);
  h.session->sendPixelScroll(10, 10, 5, 5, rfb::RFBScrollPhase::began);
  // The key serves as a marker: had the scroll been sent, its bytes would be read first.
  h.session->sendKey(true, 'a');
  EXPECT_EQ(h.server.receive(8), key(true, 'a')) << "no pixel scroll before the confirmation";
  // The server confirms the feature with an empty rectangle in that encoding.
  h.server.send(concat({updateHeader(1), rectangle(0, 0, 0, 0, E::zezudazudoPixelScroll)}));
  h.waitFor<RFBEvent::PixelScrollAvailable>();
  // Takes the request that follows the update, so that the next read starts at the scroll message.
  h.nextRequest();
  h.session->sendPixelScroll(3000, 7, 40000, -40000, rfb::RFBScrollPhase::momentum);
  // x is cut to 1919 (07 7F), and the deltas to the range of a signed 16-bit number: 40000 to
  // 32767 (7F FF) and -40000 to -32768 (80 00).
  EXPECT_EQ(h.server.receive(10), (Bytes{83, 5, 0x07, 0x7F, 0, 7, 0x7F, 0xFF, 0x80, 0x00}));
}

TEST(SessionInput, CommandShortcutReleasesAndRestoresAroundTheChord) {
  SessionHarness h;
  h.connect();
  const std::uint32_t shift[] = {rfb::Keysym::shiftL};
  h.session->sendCommandShortcut('c', shift, shift);
  // Shift is released first and pressed again last, so the server sees 0xFFEB and 'c' without it.
  // Six key events of 8 bytes make 48.
  EXPECT_EQ(h.server.receive(48), concat({key(false, 0xFFE1), key(true, 0xFFEB), key(true, 'c'), key(false, 'c'),
                                          key(false, 0xFFEB), key(true, 0xFFE1)}));
}

TEST(SessionInput, TextAndClipboard) {
  SessionHarness h;
  h.connect();
  h.session->sendText("");
  h.session->sendClipboard("");
  // If the empty text had sent anything, it would stand before this message.
  EXPECT_EQ(h.server.receive(8), (Bytes{6, 0, 0, 0, 0, 0, 0, 0})) << "an empty text sends nothing, an empty clipboard does";
  h.session->sendText("ab");
  EXPECT_EQ(h.server.receive(32), concat({key(true, 'a'), key(false, 'a'), key(true, 'b'), key(false, 'b')}));
  h.session->sendClipboard("h\u00E9");
  // The length counts bytes, not characters: 'h' is one byte and U+00E9 is two in UTF-8.
  EXPECT_EQ(h.server.receive(11), concat({Bytes{6, 0, 0, 0}, u32(3), text("h\u00E9")}));
}

TEST(SessionInput, InputIsDroppedBeforeServerInitAndAfterTheEnd) {
  SessionHarness h;
  h.start();
  h.acceptNone();
  // ServerInit has not been sent yet, so there is no desktop size that a pointer position could be
  // fitted to.
  h.session->sendKey(true, 'x');
  h.session->sendPointer(1, 1, 1, true);
  EXPECT_EQ(h.server.receive(1), Bytes{1}) << "ClientInit comes next; the input was dropped";
  h.server.send(serverInit(8, 8, ""));
  h.readSetup();
  h.waitFor<RFBEvent::Ready>();
  h.session->sendKey(true, 'y');
  EXPECT_EQ(h.server.receive(8), key(true, 'y'));
  h.session->stop();
  // Once right after stop, while the session may still be ending, and once more after the end;
  // neither key may reach the stream.
  h.session->sendKey(true, 'z');
  h.untilEnd();
  h.session->sendKey(true, 'z');
  EXPECT_EQ(h.server.receiveAll(), Bytes{});
}

TEST(SessionInput, InputAfterAFailureIsDroppedWithoutError) {
  SessionHarness h;
  h.connect();
  h.server.send(Bytes{99});
  EXPECT_EQ(h.failureText(), "Unknown server message 99");
  h.session->sendKey(true, 'q');
  // connect has already read everything written before, so a single leftover byte would come from
  // the dropped key.
  EXPECT_EQ(h.server.receiveAll(), Bytes{});
}

// The queue on its own.
class OutboundQueue : public ::testing::Test {
 protected:
  // Held writes are let go first, so that no coroutine is still waiting on one when the pool
  // stops.
  void TearDown() override {
    server.releaseWrites();
    pool.stop();
  }
  // Starts a waiting write on the pool; its result lands in the future.
  std::future<void> write(Bytes data) {
    // use_future carries an exception thrown by the write into the future, where errorOf picks it
    // up.
    return boost::asio::co_spawn(strand, outbound->write(std::move(data)), boost::asio::use_future);
  }

  platform::IoPool pool{2};
  testing_support::ScriptedStream server;
  platform::Strand strand = pool.makeStrand();
  // The queue gets a strand of its own, separate from the one on which the test's writes are
  // started.
  std::shared_ptr<rfb::Outbound> outbound = std::make_shared<rfb::Outbound>(server.stream(), pool.makeStrand());
};

// An empty result means that the write succeeded, and "still waiting" that it did not finish
// within 5 seconds. A finished future is used up by get, so ask only once for each write.
std::string errorOf(std::future<void>& done) {
  if (done.wait_for(5s) != std::future_status::ready) return "still waiting";
  try {
    done.get();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST_F(OutboundQueue, AFailedWriteFailsItsBatchAndEverythingAfterIt) {
  server.holdWrites();
  auto first = write(Bytes{1});
  ASSERT_TRUE(testing_support::waitUntil([&] { return server.heldWrites() == 1; }, 5s));
  auto second = write(Bytes{2});
  auto third = write(Bytes{3});
  // Still a single held write: the queue does not start another beside the one in flight.
  ASSERT_TRUE(testing_support::waitUntil([&] { return server.heldWrites() == 1; }, 5s));
  // Fails the write being held as well as those that come later.
  server.failWrites("Broken pipe");
  EXPECT_EQ(errorOf(first), "Broken pipe");
  // The second and third were joined into the next write, which failed the same way, or
  // were failed with the stored first failure: the same text either way.
  EXPECT_EQ(errorOf(second), "Broken pipe");
  EXPECT_EQ(errorOf(third), "Broken pipe");
  // Started after the failure has been reported, so it shows that the queue remembers the error.
  auto later = write(Bytes{4});
  EXPECT_EQ(errorOf(later), "Broken pipe");
}

TEST_F(OutboundQueue, TheFirstFailureWinsOverAnErrorOfTheWriteInFlight) {
  server.holdWrites();
  auto inFlight = write(Bytes{1});
  ASSERT_TRUE(testing_support::waitUntil([&] { return server.heldWrites() == 1; }, 5s));
  auto queued = write(Bytes{2});
  // Gives the second write time to reach the queue, so that fail finds it waiting there.
  std::this_thread::sleep_for(20ms);
  outbound->fail(std::make_exception_ptr(rfb::RFBError::disconnected()));
  // Arrives while the first write is still held, so queued writes are failed at once and do not
  // wait for the one in flight.
  EXPECT_EQ(errorOf(queued), "Connection closed");
  server.failWrites("Broken pipe");
  EXPECT_EQ(errorOf(inFlight), "Broken pipe") << "the write in flight reports its own error";
  auto later = write(Bytes{3});
  // The broken pipe came second and has not replaced the stored failure.
  EXPECT_EQ(errorOf(later), "Connection closed");
  // Only the first write ever reached the stream; the other two were failed inside the queue.
  EXPECT_EQ(server.writeSizes().size(), 1u);
}

}  // namespace
