/*
 * Carries one session from start() to its end as a single coroutine on strand_. begin() takes hold
 * of the session, run() awaits the handshake and then the message loop, and finish() closes up
 * however these two ended. Failures travel as exceptions up to run(), which turns them into at
 * most one Failed event. stop() may come from another thread, so it only sets flags, fails the
 * outbound queue and closes the stream; the coroutine notices and unwinds by itself. update
 * requests are built here from refreshRow_ and needsKeyframe_, which other session code moves on.
 */
#include "rfb/rfb_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <exception>

#include "platform/unicode_text.h"
#include "rfb/encoding/inflate_stream.h"
#include "rfb/encoding/video_decoder.h"
#include "rfb/framebuffer.h"
#include "rfb/outbound.h"
#include "rfb/pending_rectangle.h"
#include "rfb/rfb_encoding.h"
#include "rfb/rfb_messages.h"
#include "rfb/rfb_reader.h"
#include "rfb/session_cancelled.h"
#include "rfb/session_text.h"
#include "rfb/video_frame_slot.h"

namespace rfb {
namespace {

// Compared before the name is read: a length of 1'048'575 passes, 1'048'576 ends the session.
constexpr std::uint32_t kDesktopNameLimit = 1'048'576;

std::uint64_t steadyNanoseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Keeps the order of the built-in list and puts the streaming options' encodings after it; in RFB
// the order of the list hints at preference.
std::vector<std::int32_t> makeVideoEncodings(bool preferHEVC, const std::optional<VideoStreamOptions>& options) {
  std::vector<std::int32_t> encodings;
  for (const auto encoding : RFBEncoding::video)
    if (preferHEVC || encoding != RFBEncoding::zezudazudoHEVC) encodings.push_back(encoding);
  if (options) {
    const auto extra = options->encodings();
    encodings.insert(encodings.end(), extra.begin(), extra.end());
  }
  return encodings;
}

}  // namespace

// Members are initialized in the order the class declares them, so outbound_, format_ and reader_
// can use stream_, video_, strand_ and cancelled_, while the moved-from parameters must not be
// used again. Outbound gets a second strand, so its work does not queue behind decoding. The
// reader keeps a reference to cancelled_.
RFBSession::RFBSession(std::shared_ptr<ByteStream> stream, std::shared_ptr<Framebuffer> framebuffer,
                       RFBPictureQuality pictureQuality, std::shared_ptr<VideoFrameSlot> video, bool preferHEVC,
                       std::optional<VideoStreamOptions> streamingOptions, platform::IoContext& context)
    : strand_(boost::asio::make_strand(context)),
      stream_(std::move(stream)),
      framebuffer_(std::move(framebuffer)),
      video_(std::move(video)),
      outbound_(std::make_shared<Outbound>(stream_, boost::asio::make_strand(context))),
      format_(!video_ && pictureQuality == RFBPictureQuality::reducedBandwidth ? PixelFormat::rgb565
                                                                               : PixelFormat::preferred),
      clock_(steadyNanoseconds),
      reader_(std::make_shared<RFBReader>(stream_, strand_, cancelled_, kDefaultStallTimeout)),
      videoEncodings_(makeVideoEncodings(preferHEVC, streamingOptions)) {
  // Without video the first requests refresh the screen in bands from row 0; with video the row
  // stays empty and needsKeyframe_ decides instead.
  if (!video_) refreshRow_ = 0;
}

RFBSession::~RFBSession() = default;

bool RFBSession::supportsPixelScroll() const {
  std::lock_guard guard(trafficLock_);
  return pixelScrollConfirmed_;
}

RFBTraffic RFBSession::traffic() const {
  RFBTraffic totals;
  {
    std::lock_guard guard(trafficLock_);
    totals = trafficTotals_;
  }
  // The reader counts bytes in an atomic of its own, so this total needs no lock but may be
  // slightly newer than the others.
  totals.bytesReceived = reader_->bytesReceived();
  return totals;
}

void RFBSession::setStallTimeout(std::chrono::milliseconds timeout) { reader_->setStallTimeout(timeout); }

// The lock lets only one of two simultaneous calls spawn the task. The session must be owned by a
// shared_ptr: otherwise weak_from_this() is empty and begin() returns at once.
void RFBSession::start(RFBCredentials credentials) {
  std::lock_guard guard(stateLock_);
  if (started_) return;
  started_ = true;
  boost::asio::co_spawn(strand_, begin(weak_from_this(), std::move(credentials)), boost::asio::detached);
}

boost::asio::awaitable<void> RFBSession::begin(std::weak_ptr<RFBSession> session, RFBCredentials credentials) {
  // A session that was released before its task began has nobody to report to.
  const auto self = session.lock();
  if (!self) co_return;
  // The coroutine's own reference keeps the session alive until run() returns, so dropping all
  // outside references does not end a running session.
  co_await self->run(std::move(credentials));
}

void RFBSession::stop() {
  {
    // Set before the stream closes, so that finish() already sees it when the closing makes a read
    // fail, and reports nothing.
    std::lock_guard guard(stateLock_);
    userStopped_ = true;
  }
  cancelled_ = true;
  // Closing the stream is what wakes a read that waits for the peer.
  outbound_->fail(std::make_exception_ptr(RFBError::disconnected()));
  stream_->close();
}

// SessionCancelled leaves `failure` empty, which is a clean end. An RFBError keeps its kind;
// anything else becomes a network error.
boost::asio::awaitable<void> RFBSession::run(RFBCredentials credentials) {
  std::optional<RFBError> failure;
  try {
    co_await handshake(credentials);
    co_await serve();
  } catch (const SessionCancelled&) {
  } catch (const RFBError& error) {
    failure = error;
  } catch (const std::exception& error) {
    failure = RFBError::network(error.what());
  } catch (...) {
    failure = RFBError::network("Unknown error");
  }
  finish(std::move(failure));
}

void RFBSession::finish(std::optional<RFBError> error) {
  reader_->stop();
  outbound_->fail(std::make_exception_ptr(RFBError::disconnected()));
  stream_->close();
  bool stopped = false;
  {
    std::lock_guard guard(stateLock_);
    stopped = userStopped_;
  }
  // Failed has to go out before the channel is finished, and is the last event sent here.
  if (error && !stopped) emit(RFBEvent::Failed{std::move(*error)});
  events_.finish();
}

boost::asio::awaitable<void> RFBSession::handshake(const RFBCredentials& credentials) {
  const auto greeting = co_await reader_->readExactly(12);
  const auto [major, minor] = RFBMessages::parseVersion(greeting);
  if (major != 3)
    throw RFBError::invalidProtocol("Server offered RFB " + std::to_string(major) + "." + std::to_string(minor));
  // Rounds down to a version the client speaks: 3.889 is answered with 3.8, 3.7 with 3.7, and 3.5
  // with 3.3.
  spokenMinor_ = minor >= 8 ? 8 : minor >= 7 ? 7 : 3;
  log("Server RFB 3." + std::to_string(minor) + ", speaking 3." + std::to_string(spokenMinor_));
  co_await send(RFBMessages::protocolVersion(spokenMinor_));

  const auto type = co_await chooseSecurity(credentials);
  log("Security type " + std::to_string(type));
  co_await authenticate(type, credentials);
  co_await expectSecurityResult(type);

  co_await send(RFBMessages::clientInit(credentials.shared));

  const int width = co_await reader_->readU16();
  const int height = co_await reader_->readU16();
  // The server's own pixel format is of no interest, as setPixelFormat below replaces it, but its
  // bytes must be consumed to reach the name.
  co_await reader_->skip(PixelFormat::wireSize);
  const auto nameLength = co_await reader_->readU32();
  if (nameLength >= kDesktopNameLimit)
    throw RFBError::invalidProtocol("Desktop name length " + std::to_string(nameLength));
  const auto nameBytes = co_await reader_->readExactly(nameLength);
  const auto name = decodeText(nameBytes);
  // Checked before the framebuffer is resized: 16'384 is accepted, 0 and 16'385 are not.
  if (width < 1 || width > kLargestDesktop || height < 1 || height > kLargestDesktop)
    throw RFBError::protocolError("Desktop size " + sizeText(width, height) + " is not usable");
  framebuffer_->resize(width, height);
  {
    std::lock_guard guard(stateLock_);
    // Input opens once the framebuffer has its size, and before Ready, so a consumer may send
    // input as soon as it sees that event.
    acceptsInput_ = true;
  }
  log("Desktop " + sizeText(width, height) + " " + name);
  emit(RFBEvent::Ready{width, height, name});

  log("Requesting " + std::to_string(format_.depth) + "-bit color over RFB");
  // Format, encodings and first update request leave in one write. The request comes last so that
  // the server answers it with the other two already in force.
  auto message = RFBMessages::setPixelFormat(format_);
  if (video_) {
    log("High performance mode: H.264 from Zezudazudo Helper");
    platform::append(message, RFBMessages::setEncodings(videoEncodings_));
  } else {
    platform::append(message, RFBMessages::setEncodings(RFBEncoding::preferred));
  }
  platform::append(message, updateRequest(width, height));
  co_await send(std::move(message));
}

boost::asio::awaitable<void> RFBSession::serve() {
  while (!cancelled_) {
    // Passing false lets the server stay silent here. Each case must consume its message to the
    // last byte, or the next type would be read from the middle of it.
    const auto type = co_await reader_->readU8(false);
    switch (type) {
      case 0: co_await handleFramebufferUpdate(); break;
      // Color map entries are skipped: 3 bytes of padding and first index, then 6 bytes per color,
      // so 256 colors take 1'536 bytes.
      case 1: {
        co_await reader_->skip(3);
        const auto count = co_await reader_->readU16();
        co_await reader_->skip(6 * std::size_t{count});
        break;
      }
      case 2: emit(RFBEvent::Bell{}); break;
      case 3: co_await handleCutText(); break;
      default: throw RFBError::protocolError("Unknown server message " + std::to_string(type));
    }
  }
}

platform::Bytes RFBSession::updateRequest(int width, int height) {
  const auto u16 = [](std::int64_t value) { return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, 65535)); };
  if (video_) {
    const bool incremental = !needsKeyframe_;
    // One request asks for a full picture, and later ones are incremental until a failed picture
    // sets the flag again.
    needsKeyframe_ = false;
    return RFBMessages::framebufferUpdateRequest(incremental, 0, 0, u16(width), u16(height));
  }
  if (refreshRow_) {
    const std::int64_t row = *refreshRow_;
    // Rows count from 0 but are logged from 1: row 400 with a band of 400 in a height of 1'000
    // reads 401–800. refreshRow_ is not advanced here.
    const auto band = refreshBand(width, height, row);
    if (band < height)
      log("Requesting full refresh rows " + std::to_string(row + 1) + "\u2013" + std::to_string(row + band) + " of " +
          std::to_string(height));
    return RFBMessages::framebufferUpdateRequest(false, 0, u16(row), u16(width), u16(band));
  }
  return RFBMessages::framebufferUpdateRequest(true, 0, 0, u16(width), u16(height));
}

// ---- helpers

void RFBSession::checkCancelled() const {
  if (cancelled_) throw SessionCancelled();
}

boost::asio::awaitable<void> RFBSession::send(platform::Bytes data) {
  checkCancelled();
  co_await outbound_->write(std::move(data));
}

void RFBSession::log(std::string text) { emit(RFBEvent::Log{std::move(text)}); }

void RFBSession::emit(RFBEvent::Value event) { events_.send(RFBEvent{std::move(event)}); }

}  // namespace rfb
