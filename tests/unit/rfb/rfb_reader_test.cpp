// The session's reader on its own, against a scripted stream: field layouts, the limits on
// announced lengths (checked before any body byte is read), read sizes, the stall time-out
// and how reads end.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/io_pool.h"
#include "rfb/rfb_error.h"
#include "rfb/rfb_reader.h"
#include "rfb/session_cancelled.h"
#include "support/async.h"
#include "support/scripted_stream.h"

namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using rfb::RFBReader;

Bytes u32(std::uint32_t value) {
  return Bytes{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
               static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class ReaderTest : public ::testing::Test {
 protected:
  explicit ReaderTest(std::chrono::milliseconds stall = 30s)
      : reader_(std::make_shared<RFBReader>(server_.stream(), strand_, cancelled_, stall)) {}
  ~ReaderTest() override {
    reader_->stop();
    reader_.reset();
    pool_.stop();
  }

  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    return testing_support::runAwaitable(strand_, std::move(work));
  }
  // The text of the RFBError that `work` fails with.
  template <typename T>
  std::string failure(boost::asio::awaitable<T> work) {
    try {
      run(std::move(work));
    } catch (const rfb::RFBError& error) {
      return error.description();
    }
    return "no failure";
  }

  platform::IoPool pool_{2};
  platform::Strand strand_ = pool_.makeStrand();
  testing_support::ScriptedStream server_;
  std::atomic<bool> cancelled_{false};
  std::shared_ptr<RFBReader> reader_;
};

TEST_F(ReaderTest, FieldsAreBigEndianAndSurplusWaitsForTheNextRead) {
  server_.send(concat({Bytes{0xAB, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF},
                       // a rectangle header: 1, 2, 640 × 480, encoding -239
                       Bytes{0, 1, 0, 2, 0x02, 0x80, 0x01, 0xE0, 0xFF, 0xFF, 0xFF, 0x11}, Bytes{9, 8, 7}}));
  EXPECT_EQ(run(reader_->readU8()), 0xAB);
  EXPECT_EQ(run(reader_->readU16()), 0x1234);
  EXPECT_EQ(run(reader_->readU32()), 0xDEADBEEFu);
  const auto header = run(reader_->readRectangleHeader());
  EXPECT_EQ(header.x, 1);
  EXPECT_EQ(header.y, 2);
  EXPECT_EQ(header.width, 640);
  EXPECT_EQ(header.height, 480);
  EXPECT_EQ(header.encoding, -239);
  EXPECT_EQ(run(reader_->readExactly(3)), (Bytes{9, 8, 7}));
  EXPECT_EQ(server_.readRequests().size(), 1u) << "every field came from one read";
  EXPECT_EQ(server_.readRequests().front(), RFBReader::kSmallestRead);
  EXPECT_EQ(reader_->bytesReceived(), 22u);
}

TEST_F(ReaderTest, AnnouncedLengthsAreCheckedBeforeTheBody) {
  // Each refused length is followed by a marker byte that the next read must still find:
  // nothing of the refused body was consumed.
  server_.send(concat({u32(1'048'576), Bytes{0x5A}, u32(65), Bytes{0x5B}, u32(64), Bytes(64, 1), u32(4), Bytes{0xE9, 'a', 'b', 'c'}}));
  EXPECT_EQ(failure(reader_->readReason()), "Invalid RFB protocol: Reason length 1048576");
  EXPECT_EQ(run(reader_->readU8()), 0x5A);
  EXPECT_EQ(failure(reader_->readCompressed(64)), "Compressed rectangle is 65 bytes");
  EXPECT_EQ(run(reader_->readU8()), 0x5B);
  EXPECT_TRUE(std::ranges::equal(run(reader_->readCompressed(64)), Bytes(64, 1))) << "the limit itself is allowed";
  EXPECT_EQ(run(reader_->readReason()), "\u00E9abc") << "not UTF-8: Latin-1";

  server_.send(concat({u32(1'048'575), Bytes(1'048'575, 'r')}));
  EXPECT_EQ(run(reader_->readReason()).size(), 1'048'575u);
}

TEST_F(ReaderTest, BodiesAreReceivedWholeAndStayWholeUntilReleased) {
  Bytes body(3'000'000);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  server_.send(concat({Bytes{1, 2}, body, Bytes{9, 8, 7}, body}));
  EXPECT_EQ(run(reader_->readU16()), 0x0102);
  // The three bodies of one update, the last in a block of its own: each read leaves the
  // earlier ones as they came.
  const auto first = run(reader_->readBody(body.size()));
  const auto second = run(reader_->readBody(3));
  const auto third = run(reader_->readBody(body.size()));
  EXPECT_TRUE(std::ranges::equal(first, body));
  EXPECT_TRUE(std::ranges::equal(second, Bytes{9, 8, 7}));
  EXPECT_TRUE(std::ranges::equal(third, body));
  reader_->releaseBodies();
  server_.send(body);
  EXPECT_TRUE(std::ranges::equal(run(reader_->readBody(body.size())), body));
  EXPECT_EQ(reader_->bytesReceived(), 2 + 3 + 3 * body.size());
}

TEST_F(ReaderTest, AnEndInTheMiddleOfAFieldIsDisconnected) {
  server_.send(Bytes{1});
  server_.finish();
  EXPECT_EQ(failure(reader_->readU16()), "Connection closed");
}

TEST_F(ReaderTest, StreamErrorsAndCancellationPassThrough) {
  server_.breakReads("Connection reset by peer");
  EXPECT_THROW(run(reader_->readU8()), std::runtime_error);
  cancelled_ = true;
  EXPECT_THROW(run(reader_->readU8()), rfb::SessionCancelled);
}

class StallingReaderTest : public ReaderTest {
 protected:
  StallingReaderTest() : ReaderTest(200ms) {}
};

TEST_F(StallingReaderTest, OnlyAMessageLeftHalfwayStalls) {
  // Between messages the server may be silent for longer than the stall time-out.
  auto first = boost::asio::co_spawn(strand_, reader_->readU8(false), boost::asio::use_future);
  EXPECT_EQ(first.wait_for(600ms), std::future_status::timeout);
  server_.send(Bytes{7, 0});
  EXPECT_EQ(first.get(), 7);
  EXPECT_EQ(failure(reader_->readU16()), "The server stopped sending in the middle of a message");
}

}  // namespace
