#include "rfb/rfb_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstring>
#include <exception>

#include "platform/unicode_text.h"
#include "rfb/encoding/inflate_stream.h"
#include "rfb/encoding/video_decoder.h"
#include "rfb/framebuffer.h"
#include "rfb/outbound.h"
#include "rfb/pending_rectangle.h"
#include "rfb/rfb_encoding.h"
#include "rfb/rfb_messages.h"
#include "rfb/session_cancelled.h"
#include "rfb/session_text.h"
#include "rfb/video_frame_slot.h"

namespace rfb {
namespace {

constexpr std::size_t kSmallestRead = 16'384;
constexpr std::size_t kLargestRead = 262'144;
// Room for the largest fill with as much again unconsumed in front of it.
constexpr std::size_t kStashSize = 2 * kLargestRead;
// A large body is received in pieces of at most this.
constexpr std::size_t kLargestBodyRead = 1'048'576;
// What the spare body buffers may hold together.
constexpr std::size_t kSpareBodiesLimit = 33'554'432;
constexpr std::uint32_t kDesktopNameLimit = 1'048'576;
constexpr std::uint32_t kReasonLimit = 1'048'576;

std::uint64_t steadyNanoseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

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
      videoEncodings_(makeVideoEncodings(preferHEVC, streamingOptions)),
      stallTimer_(strand_) {
  if (!video_) refreshRow_ = 0;
}

RFBSession::~RFBSession() = default;

bool RFBSession::supportsPixelScroll() const {
  std::lock_guard guard(trafficLock_);
  return pixelScrollConfirmed_;
}

RFBTraffic RFBSession::traffic() const {
  std::lock_guard guard(trafficLock_);
  return trafficTotals_;
}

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
  co_await self->run(std::move(credentials));
}

void RFBSession::stop() {
  {
    std::lock_guard guard(stateLock_);
    userStopped_ = true;
  }
  cancelled_ = true;
  // Closing the stream is what wakes a read that waits for the peer.
  outbound_->fail(std::make_exception_ptr(RFBError::disconnected()));
  stream_->close();
}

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
  stallTimer_.cancel();
  outbound_->fail(std::make_exception_ptr(RFBError::disconnected()));
  stream_->close();
  bool stopped = false;
  {
    std::lock_guard guard(stateLock_);
    stopped = userStopped_;
  }
  if (error && !stopped) emit(RFBEvent::Failed{std::move(*error)});
  events_.finish();
}

boost::asio::awaitable<void> RFBSession::handshake(const RFBCredentials& credentials) {
  const auto greeting = co_await readExactly(12);
  const auto [major, minor] = RFBMessages::parseVersion(greeting);
  if (major != 3)
    throw RFBError::invalidProtocol("Server offered RFB " + std::to_string(major) + "." + std::to_string(minor));
  spokenMinor_ = minor >= 8 ? 8 : minor >= 7 ? 7 : 3;
  log("Server RFB 3." + std::to_string(minor) + ", speaking 3." + std::to_string(spokenMinor_));
  co_await send(RFBMessages::protocolVersion(spokenMinor_));

  const auto type = co_await chooseSecurity(credentials);
  log("Security type " + std::to_string(type));
  co_await authenticate(type, credentials);
  co_await expectSecurityResult(type);

  co_await send(RFBMessages::clientInit(credentials.shared));

  const int width = co_await readU16();
  const int height = co_await readU16();
  co_await skip(PixelFormat::wireSize);
  const auto nameLength = co_await readU32();
  if (nameLength >= kDesktopNameLimit)
    throw RFBError::invalidProtocol("Desktop name length " + std::to_string(nameLength));
  const auto nameBytes = co_await readExactly(nameLength);
  const auto name = decodeText(nameBytes);
  if (width < 1 || width > kLargestDesktop || height < 1 || height > kLargestDesktop)
    throw RFBError::protocolError("Desktop size " + sizeText(width, height) + " is not usable");
  framebuffer_->resize(width, height);
  {
    std::lock_guard guard(stateLock_);
    acceptsInput_ = true;
  }
  log("Desktop " + sizeText(width, height) + " " + name);
  emit(RFBEvent::Ready{width, height, name});

  log("Requesting " + std::to_string(format_.depth) + "-bit color over RFB");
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
    const auto type = co_await readU8(false);
    switch (type) {
      case 0: co_await handleFramebufferUpdate(); break;
      case 1: {
        co_await skip(3);
        const auto count = co_await readU16();
        co_await skip(6 * std::size_t{count});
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
    needsKeyframe_ = false;
    return RFBMessages::framebufferUpdateRequest(incremental, 0, 0, u16(width), u16(height));
  }
  if (refreshRow_) {
    const std::int64_t row = *refreshRow_;
    const auto band = refreshBand(width, height, row);
    if (band < height)
      log("Requesting full refresh rows " + std::to_string(row + 1) + "\u2013" + std::to_string(row + band) + " of " +
          std::to_string(height));
    return RFBMessages::framebufferUpdateRequest(false, 0, u16(row), u16(width), u16(band));
  }
  return RFBMessages::framebufferUpdateRequest(true, 0, 0, u16(width), u16(height));
}

// ---- reading

void RFBSession::consume(std::size_t count) {
  stashStart_ += count;
  if (stashStart_ == stashEnd_) stashStart_ = stashEnd_ = 0;
}

boost::asio::awaitable<void> RFBSession::fill(std::size_t count, bool insideMessage) {
  while (stashed() < count) {
    checkCancelled();
    if (stash_.size() < kStashSize) stash_.resize(kStashSize);
    auto want = std::min(std::max(count - stashed(), kSmallestRead), kLargestRead);
    if (stash_.size() - stashEnd_ < want) {
      std::memmove(stash_.data(), stashFront(), stashed());
      stashEnd_ = stashed();
      stashStart_ = 0;
    }
    want = std::min(want, stash_.size() - stashEnd_);
    stashEnd_ += co_await receive({stash_.data() + stashEnd_, want}, insideMessage);
  }
}

boost::asio::awaitable<std::size_t> RFBSession::receive(std::span<std::uint8_t> into, bool insideMessage) {
  std::size_t count = 0;
  if (!insideMessage || stallTimeout_.count() <= 0) {
    count = co_await stream_->readSome(into);
  } else {
    // A server that stops in the middle of a message is not coming back: the timer closes
    // the stream, which wakes the read. One timer watches every read and is set again only
    // when it fires, so a body received in a thousand pieces changes no timer.
    readStarted_ = std::chrono::steady_clock::now();
    readPending_ = true;
    if (!stallTimerArmed_) armStallTimer(stallTimeout_);
    std::exception_ptr failure;
    try {
      count = co_await stream_->readSome(into);
    } catch (...) {
      failure = std::current_exception();
    }
    readPending_ = false;
    if (stalled_) throw RFBError::network("The server stopped sending in the middle of a message");
    if (failure) std::rethrow_exception(failure);
  }
  if (count == 0) throw RFBError::disconnected();
  {
    std::lock_guard guard(trafficLock_);
    trafficTotals_.bytesReceived += count;
  }
  co_return count;
}

void RFBSession::armStallTimer(std::chrono::steady_clock::duration after) {
  stallTimerArmed_ = true;
  stallTimer_.expires_after(after);
  stallTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    const auto self = weak.lock();
    if (!self) return;
    self->stallTimerArmed_ = false;
    if (error || !self->readPending_) return;
    const auto waited = std::chrono::steady_clock::now() - self->readStarted_;
    if (waited < self->stallTimeout_) {
      self->armStallTimer(self->stallTimeout_ - waited);
      return;
    }
    self->stalled_ = true;
    self->stream_->close();
  });
}

boost::asio::awaitable<platform::Bytes> RFBSession::readExactly(std::size_t count) {
  if (count == 0) co_return platform::Bytes{};
  if (stashed() >= count || count <= kSmallestRead) {
    co_await fill(count);
    platform::Bytes out(stashFront(), stashFront() + count);
    consume(count);
    co_return out;
  }
  // A large body is received straight into a buffer of its own; only what was already
  // stashed is copied.
  auto out = takeSpareBody();
  out.resize(count);
  std::size_t have = stashed();
  std::memcpy(out.data(), stashFront(), have);
  consume(have);
  while (have < count) {
    checkCancelled();
    have += co_await receive({out.data() + have, std::min(count - have, kLargestBodyRead)}, true);
  }
  co_return out;
}

platform::Bytes RFBSession::takeSpareBody() {
  if (spareBodies_.empty()) return {};
  auto body = std::move(spareBodies_.back());
  spareBodies_.pop_back();
  return body;
}

void RFBSession::keepBodiesForReuse(std::vector<PendingRectangle>& rectangles) {
  std::size_t kept = 0;
  for (const auto& spare : spareBodies_) kept += spare.capacity();
  for (auto& rectangle : rectangles) {
    auto* body = rectangle.body();
    if (body == nullptr || body->capacity() <= kSmallestRead || kept + body->capacity() > kSpareBodiesLimit) continue;
    kept += body->capacity();
    spareBodies_.push_back(std::move(*body));
  }
}

boost::asio::awaitable<void> RFBSession::skip(std::size_t count) {
  while (count > 0) {
    const auto step = std::min(count, kLargestRead);
    co_await fill(step);
    consume(step);
    count -= step;
  }
}

boost::asio::awaitable<std::uint8_t> RFBSession::readU8(bool insideMessage) {
  co_await fill(1, insideMessage);
  const auto value = stashFront()[0];
  consume(1);
  co_return value;
}

boost::asio::awaitable<std::uint16_t> RFBSession::readU16() {
  co_await fill(2);
  const auto* p = stashFront();
  const auto value = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  consume(2);
  co_return value;
}

boost::asio::awaitable<std::uint32_t> RFBSession::readU32() {
  co_await fill(4);
  const auto* p = stashFront();
  const auto value = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  consume(4);
  co_return value;
}

boost::asio::awaitable<std::string> RFBSession::readReason() {
  const auto length = co_await readU32();
  if (length >= kReasonLimit) throw RFBError::invalidProtocol("Reason length " + std::to_string(length));
  const auto text = co_await readExactly(length);
  co_return decodeText(text);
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
