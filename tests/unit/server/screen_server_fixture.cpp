/*
 * Runs a ScreenServer on the pool's threads while the test's own thread plays the client through a
 * ScriptedStream. start() launches the fixture's session, and its end comes back through the
 * future run_; startSession() does the same for a session that owns its client and future. The
 * send helpers write raw RFB messages and receive() parses the server's answers, so a test has to
 * follow the protocol's order: start, handshake, encodings, update requests. finish() and runEnd()
 * take the outcome out of run_, which can be done once.
 */
#include "unit/server/screen_server_fixture.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "rfb/big_endian.h"
#include "rfb/rfb_encoding.h"
#include "rfb/rfb_messages.h"
#include "server/screen_server_error.h"
#include "support/async.h"
#include "support/child_process.h"

namespace testing_support {

using platform::Bytes;

// Members are initialised in the order of their declaration, and journal_ is declared before both
// of these, so source and watcher record into one journal and a test can check the order of calls
// across them.
ScreenServerTest::ScreenServerTest()
    : source_(std::make_shared<ScriptedFrameSource>(server::PixelSize{1920, 1080}, journal_)),
      watcher_(std::make_shared<RecordingWatcher>(journal_)) {}

ScreenServerTest::~ScreenServerTest() {
  // Whatever the test left, the session ends before its fakes go.
  encoders_.release();
  client_.releaseWrites();
  // run_ is not valid when the test never called start(), or when runEnd() already took the
  // result; there is nothing to wait for then.
  if (run_.valid()) {
    client_.finish();
    // A run() that is still going would use members that are about to be destroyed, so after 20
    // seconds the process aborts rather than go on.
    if (run_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "run() did not end";
      std::abort();
    }
  }
}

void ScreenServerTest::start(bool allowsHEVC, std::shared_ptr<server::FrameSource> source,
                             std::chrono::milliseconds stallTimeout) {
  // The journaling wrapper puts the stream's events into the same journal as those of the source
  // and the watcher. Without a source of its own, the test gets source_.
  server_ = std::make_shared<server::ScreenServer>(std::make_shared<JournalingStream>(client_.stream(), journal_),
                                                   source ? std::move(source) : source_, input_, watcher_, "Mac",
                                                   allowsHEVC, clock_.clock(), encoders_.factory(), pool_.context());
  // Everything is set before co_spawn, since a pool thread may begin run() at once.
  server_->setStallTimeout(stallTimeout);
  server_->setHandshakeTimeout(handshakeTimeout_);
  if (admit_) server_->setAdmission(admit_, vacancy_);
  run_ = boost::asio::co_spawn(pool_.context(), server_->run(),
                               boost::asio::bind_cancellation_slot(cancelRun_.slot(), boost::asio::use_future));
}

// Plays protocol 3.8 with its fixed lengths. Each receive waits for the server's answer before the
// next part is sent, so a deviation shows at the step where it happens.
Bytes ScreenServerTest::handshake(ScriptedStream& client) {
  EXPECT_EQ(platform::toString(client.receive(12)), "RFB 003.008\n");
  client.send("RFB 003.008\n");
  // One security type is offered, and it is type 1, None.
  EXPECT_EQ(client.receive(2), (Bytes{1, 1}));
  client.send(Bytes{1});
  EXPECT_EQ(client.receive(4), (Bytes{0, 0, 0, 0}));
  client.send(Bytes{1});
  Bytes init = client.receive(24);
  // ServerInit has 24 fixed bytes, the last four of which hold the name's length. For "Mac" that
  // is 3, so 27 bytes are returned.
  const auto nameLength = rfb::u32(init, 20);
  platform::append(init, client.receive(nameLength));
  return init;
}

// The wait is in the destructor's body because client and server are destroyed after it. A test
// that already called run.get() leaves the future invalid, and the wait is skipped.
ScreenServerTest::Session::~Session() {
  client.releaseWrites();
  client.finish();
  if (run.valid() && run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "run() did not end";
    std::abort();
  }
}

// The session shares the fixture's input sink, clock, pool, handshake time-out and admission, but
// has no watcher, and its stream is not journaled. Source and encoders are the caller's and have
// to serve until the session ends.
std::unique_ptr<ScreenServerTest::Session> ScreenServerTest::startSession(std::shared_ptr<server::FrameSource> source,
                                                                          ScriptedEncoders& encoders, bool allowsHEVC,
                                                                          bool handshakeFirst) {
  auto session = std::make_unique<Session>();
  session->server = std::make_shared<server::ScreenServer>(session->client.stream(), std::move(source), input_, nullptr,
                                                           "Mac", allowsHEVC, clock_.clock(), encoders.factory(),
                                                           pool_.context());
  session->server->setHandshakeTimeout(handshakeTimeout_);
  if (admit_) session->server->setAdmission(admit_, vacancy_);
  session->run = boost::asio::co_spawn(pool_.context(), session->server->run(), boost::asio::use_future);
  if (handshakeFirst) handshake(session->client);
  return session;
}

std::vector<std::int32_t> ScreenServerTest::videoEncodings() {
  using namespace rfb::RFBEncoding;
  return {zezudazudoH264, desktopSize, pointerPosition, cursor};
}

void ScreenServerTest::startStreaming(std::vector<std::int32_t> encodings, bool allowsHEVC) {
  start(allowsHEVC);
  handshake();
  sendSetEncodings(encodings);
  requestUpdate(false);
}

void ScreenServerTest::sendSetEncodings(const std::vector<std::int32_t>& encodings) {
  client_.send(rfb::RFBMessages::setEncodings(encodings));
}

// Ten bytes: type, incremental flag, x and y of zero, then the size. The area is 1920 by 1080
// whatever size the source has.
void ScreenServerTest::requestUpdate(bool incremental) {
  Bytes request{3, static_cast<std::uint8_t>(incremental ? 1 : 0), 0, 0, 0, 0};
  rfb::appendU16(request, 1920);
  rfb::appendU16(request, 1080);
  client_.send(request);
}

// Coordinates travel as 16 bits, so a value outside 0...65535 wraps: -1 is sent as 65535.
void ScreenServerTest::sendPointer(int x, int y, std::uint8_t buttons) {
  Bytes event{5, buttons};
  rfb::appendU16(event, static_cast<std::uint16_t>(x));
  rfb::appendU16(event, static_cast<std::uint16_t>(y));
  client_.send(event);
}

// The length counts bytes, not characters, and the text goes out unchecked, so a test can send
// invalid UTF-8.
void ScreenServerTest::sendCutText(const std::string& text) {
  Bytes message{6, 0, 0, 0};
  rfb::appendU32(message, static_cast<std::uint32_t>(text.size()));
  platform::append(message, platform::view(text));
  client_.send(message);
}

// The body's length depends on the encoding, so an encoding with a body that has no branch here
// would leave its bytes to be misread as the next message. The limit applies to each read, not to
// the whole message.
ServerMessage ScreenServerTest::receive(std::chrono::milliseconds limit) {
  ServerMessage message;
  const Bytes type = client_.receive(1, limit);
  if (type[0] == 3) {
    // Three padding bytes come before the text's length, hence offset 3.
    const Bytes head = client_.receive(7, limit);
    message.isCutText = true;
    message.body = client_.receive(rfb::u32(head, 3), limit);
    return message;
  }
  EXPECT_EQ(type[0], 0) << "a FramebufferUpdate";
  const Bytes head = client_.receive(3, limit);
  EXPECT_EQ(rfb::u16(head, 1), 1) << "one rectangle an update";
  const Bytes rectangle = client_.receive(12, limit);
  message.x = rfb::u16(rectangle, 0);
  message.y = rfb::u16(rectangle, 2);
  message.width = rfb::u16(rectangle, 4);
  message.height = rfb::u16(rectangle, 6);
  message.encoding = static_cast<std::int32_t>(rfb::u32(rectangle, 8));
  using namespace rfb::RFBEncoding;
  // Widened before the multiplication, so that a large rectangle cannot overflow int.
  const std::size_t pixels = static_cast<std::size_t>(message.width) * message.height;
  if (message.encoding == zezudazudoH264 || message.encoding == zezudazudoHEVC) {
    const Bytes length = client_.receive(4, limit);
    // The length leaves out the flags byte before the data: a length of 100 means 101 bytes to
    // read.
    message.body = client_.receive(1 + rfb::u32(length, 0), limit);
  } else if (message.encoding == zezudazudoAlphaCursor) {
    message.body = client_.receive(1 + 4 * pixels, limit);
  } else if (message.encoding == cursor) {
    // Four bytes a pixel, then a mask of one bit a pixel whose rows are padded to whole bytes: a
    // width of 17 takes 3 bytes a row.
    message.body = client_.receive(4 * pixels + (message.width + 7) / 8 * message.height, limit);
  }
  return message;
}

void ScreenServerTest::expectSilence(std::chrono::milliseconds quiet) {
  // The count in the message is evaluated only on failure, so a silent server's stream is not
  // drained.
  EXPECT_FALSE(client_.waitForWritten(1, quiet)) << "the server wrote " << client_.receiveAll().size() << " bytes";
}

platform::video::Picture ScreenServerTest::deliver(int width, int height) {
  auto picture = std::make_shared<platform::video::Nv12Picture>(width, height);
  source_->deliver(picture);
  return picture;
}

std::exception_ptr ScreenServerTest::finish() {
  client_.finish();
  return runEnd();
}

// A time-out also returns nullptr, but records a failure and leaves run_ valid, so the destructor
// still waits for the session.
std::exception_ptr ScreenServerTest::runEnd(std::chrono::milliseconds limit) {
  if (run_.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "run() did not end";
    return nullptr;
  }
  try {
    run_.get();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The fallbacks are in parentheses so that a failed comparison shows at once that the text is not
// the server's own.
std::string ScreenServerTest::protocolErrorOf(std::exception_ptr error) {
  if (!error) return "(returned normally)";
  try {
    std::rethrow_exception(error);
  } catch (const server::ScreenServerError& thrown) {
    return thrown.kind() == server::ScreenServerError::Case::protocolError ? thrown.text() : "(disconnected)";
  } catch (const std::exception& thrown) {
    return std::string("(another error: ") + thrown.what() + ")";
  }
}

server::ScreenServer::Statistics ScreenServerTest::statistics() {
  return runAwaitable(pool_.context().get_executor(), server_->statistics());
}

server::ScreenServer::Statistics ScreenServerTest::statisticsOnceThey(const server::ScreenServer::Statistics& expected) {
  server::ScreenServer::Statistics now;
  // Each poll overwrites now, so after a time-out the caller compares the last values seen and the
  // failure shows how they differ.
  waitUntil([&] { return (now = statistics()) == expected; }, std::chrono::seconds(5));
  return now;
}

}  // namespace testing_support
