// The server side of the RFB handshake with its admission, the client-message loop and its
// buffered reader, and the mapping of picture coordinates onto the display.

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/unicode_text.h"
#include "rfb/big_endian.h"
#include "rfb/pixel_format.h"
#include "rfb/rfb_encoding.h"
#include "rfb/scroll_phase.h"
#include "server/screen_server.h"
#include "server/screen_server_error.h"
#include "server/server_messages.h"

namespace server {

namespace asio = boost::asio;
using platform::Bytes;

namespace {

// Each read asks for at least this much, so that small messages come from the stash.
constexpr std::size_t kReadAhead = 65'536;
// What the stash may gather while the loop waits for the desktop's room: a paste of a long
// text that the client sent at once leaves a read pending to the end, a flood is held.
constexpr std::size_t kBesideReadLimit = 4 * 1024 * 1024;
// How long a refused client has to read why before the stream closes under it.
constexpr std::chrono::seconds kRefusalReadTime{2};

constexpr std::uint8_t kSecurityNone = 1;

// Texts of the handshake.
constexpr std::string_view kVersion = "RFB 003.008\n";
constexpr std::string_view kVersionPrefix = "RFB 003.";
constexpr std::string_view kNotRFB = "Not an RFB client";
constexpr std::string_view kSecurityRefused = "The client chose a security type that was not offered";
constexpr std::string_view kNoVideo = "The client cannot take Zezudazudo H.264";

bool contains(std::span<const std::int32_t> encodings, std::int32_t encoding) {
  return std::find(encodings.begin(), encodings.end(), encoding) != encodings.end();
}

// The minor version of a greeting "RFB 003.mmm\n"; 8 when it is not a number.
int minorVersion(const Bytes& greeting) {
  int minor = 0;
  for (std::size_t i = 8; i < 11; ++i) {
    if (greeting[i] < '0' || greeting[i] > '9') return 8;
    minor = minor * 10 + (greeting[i] - '0');
  }
  return minor;
}

std::string handshakeTooSlow(std::chrono::milliseconds timeout) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(timeout).count());
  return std::string("The client did not finish its handshake within ") + seconds + " s";
}
std::string clipboardTooLong(std::uint32_t length) { return "Clipboard of " + std::to_string(length) + " bytes"; }
std::string unknownMessage(std::uint8_t type) { return "Unknown client message " + std::to_string(type); }

std::int16_t s16(platform::ByteView bytes, std::size_t at) { return static_cast<std::int16_t>(rfb::u16(bytes, at)); }

}  // namespace

asio::awaitable<void> ScreenServer::handshake() {
  handshakeTimeLeft_ = handshakeTimeout_;
  handshakeClockRuns();
  co_await send(platform::toBytes(kVersion));
  const Bytes greeting = co_await read(12);
  if (std::memcmp(greeting.data(), kVersionPrefix.data(), kVersionPrefix.size()) != 0)
    throw ScreenServerError::protocolError(std::string(kNotRFB));
  // Every 3.x client is served, each in its own version's security negotiation (RFC 6143):
  // 3.3, and the versions below 3.7 that stand for it, are told the one type; 3.7 chooses
  // but gets no SecurityResult for None; 3.8 and later (Apple's 3.889) get the whole 3.8
  // sequence.
  const int minor = minorVersion(greeting);
  if (minor < 7) {
    co_await askForPlace(minor);
    Bytes type;
    rfb::appendU32(type, kSecurityNone);
    co_await send(std::move(type));
  } else {
    if (minor < 8) co_await askForPlace(minor);
    co_await send(Bytes(2, kSecurityNone));  // one type: None
    const Bytes chosen = co_await read(1);
    if (chosen[0] != kSecurityNone)
      throw ScreenServerError::protocolError(std::string(kSecurityRefused));
    if (minor >= 8) {
      co_await askForPlace(minor);
      co_await send(Bytes(4, 0));  // SecurityResult: success
    }
  }
  co_await read(1);  // ClientInit: the shared flag, which one stream has no use for
  handshakeClockStops();
  co_await takePlace();
  // ServerInit announces the size of the pictures that follow, which the source knows once
  // it has started.
  co_await startSource();
  co_await send(ServerMessages::serverInit(size_.width, size_.height, name_));
}

// Whether there is a place is asked as late as the client's version lets the refusal carry
// its reason: a 3.8 client is told in a failed SecurityResult, a 3.7 or 3.3 client only in
// place of the security types, right after its version. The place itself is taken only once
// the handshake is through, so that a client that stops anywhere before holds none.
asio::awaitable<void> ScreenServer::askForPlace(int minor) {
  if (!vacancy_) co_return;
  const std::string refusal = vacancy_();
  if (refusal.empty()) co_return;
  handshakeClockStops();
  co_await refuse(minor, refusal);
}

// Another client may have taken the last place in the round trip since it was free: this
// one can no longer be told why, and learns it from the connection's end. The owner's part
// (a display to open, say) is not the client's time, which has stopped by now.
asio::awaitable<void> ScreenServer::takePlace() {
  if (!admit_) co_return;
  Admission admission = co_await admit_();
  if (!admission.hold) throw ScreenServerError::protocolError(admission.refusal);
  place_ = std::move(admission.hold);
}

// A client that may not have a session is told why in its version's own way (RFC 6143): a
// failed SecurityResult for 3.8, no security types for 3.7, the invalid type for 3.3, then
// the reason. The stream closes once the client has closed its side, so that the reason is
// neither cut short by a reset nor lost behind bytes the client sent ahead, or after a short
// while for a client that stays.
asio::awaitable<void> ScreenServer::refuse(int minor, const std::string& text) {
  Bytes refusal;
  if (minor >= 8) {
    rfb::appendU32(refusal, 1);
  } else if (minor == 7) {
    refusal.push_back(0);
  } else {
    rfb::appendU32(refusal, 0);
  }
  rfb::appendU32(refusal, static_cast<std::uint32_t>(text.size()));
  platform::append(refusal, platform::view(text));
  co_await send(std::move(refusal));
  auto timer = std::make_shared<asio::steady_timer>(strand_, kRefusalReadTime);
  timer->async_wait([timer, stream = stream_](const boost::system::error_code& error) {
    if (!error) stream->close();
  });
  try {
    for (;;) co_await read(kReadAhead, false);
  } catch (const ScreenServerError&) {
    // The client's end, or the close above.
  }
  timer->cancel();
  throw ScreenServerError::protocolError(text);
}

// A client that lets its time run out ends the session as a stall does: the stream closes
// under the pending read. The timer may fire just as the clock stops, so its time is checked
// against the clock itself.
void ScreenServer::handshakeClockRuns() {
  handshakeClockSince_ = std::chrono::steady_clock::now();
  handshakeTimer_.expires_after(handshakeTimeLeft_);
  spawn([](std::shared_ptr<ScreenServer> self) -> asio::awaitable<void> {
    boost::system::error_code cancelled;
    co_await self->handshakeTimer_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    const auto since = self->handshakeClockSince_;
    if (cancelled || !since || std::chrono::steady_clock::now() - *since < self->handshakeTimeLeft_) co_return;
    self->record(std::make_exception_ptr(ScreenServerError::protocolError(handshakeTooSlow(self->handshakeTimeout_))));
  }(shared_from_this()));
}

void ScreenServer::handshakeClockStops() {
  if (!handshakeClockSince_) return;
  handshakeTimeLeft_ -= std::chrono::steady_clock::now() - *handshakeClockSince_;
  handshakeClockSince_.reset();
  handshakeTimer_.cancel();
}

asio::awaitable<void> ScreenServer::takeTurn() {
  if (++messagesThisTurn_ < kMessagesPerTurn && std::chrono::steady_clock::now() - turnStart_ < kTurn) co_return;
  // Messages that the stash or the socket holds already never suspend the loop: without
  // this, a client that floods its socket would keep the thread for as long as it sends, and
  // its own pictures, the other sessions and the tunnel beside them would wait.
  co_await asio::post(strand_, asio::use_awaitable);
  messagesThisTurn_ = 0;
  turnStart_ = std::chrono::steady_clock::now();
}

asio::awaitable<void> ScreenServer::serveMessages() {
  turnStart_ = std::chrono::steady_clock::now();
  for (;;) {
    co_await takeTurn();
    const std::uint8_t type = (co_await read(1, false))[0];
    switch (type) {
      case 0: {  // SetPixelFormat
        const Bytes body = co_await read(19);
        const auto preferred = rfb::PixelFormat::preferred.encode();
        clientIsThirtyTwoBit_ = std::equal(preferred.begin(), preferred.end(), body.begin() + 3);
        break;
      }
      case 2: {  // SetEncodings
        const Bytes head = co_await read(3);
        const std::size_t count = rfb::u16(head, 1);
        const Bytes list = co_await read(4 * count);
        std::vector<std::int32_t> encodings(count);
        for (std::size_t i = 0; i < count; ++i) encodings[i] = static_cast<std::int32_t>(rfb::u32(list, 4 * i));
        co_await setEncodings(encodings);
        break;
      }
      case 3: {  // FramebufferUpdateRequest; the region is ignored, every update is whole
        const Bytes body = co_await read(9);
        updateRequested(body[0] != 0);
        break;
      }
      case 4: {  // KeyEvent
        const Bytes body = co_await read(7);
        input_->key(rfb::u32(body, 3), body[0] != 0);
        co_await inputRoom();
        break;
      }
      case 5: {  // PointerEvent
        const Bytes body = co_await read(5);
        input_->pointer(displayPoint(rfb::u16(body, 1), rfb::u16(body, 3)), body[0]);
        co_await inputRoom();
        break;
      }
      case 6: {  // ClientCutText
        const Bytes head = co_await read(7);
        const std::uint32_t length = rfb::u32(head, 3);
        if (length > kClipboardLimit)
          throw ScreenServerError::protocolError(clipboardTooLong(length));
        const Bytes text = co_await read(length);
        input_->setClipboard(platform::repairUTF8({reinterpret_cast<const char*>(text.data()), text.size()}));
        co_await inputRoom();
        break;
      }
      case 83: {  // pixel scroll, the system's own
        const Bytes body = co_await read(9);
        const auto phase = rfb::scrollPhaseFromRawValue(body[0]).value_or(rfb::RFBScrollPhase::changed);
        input_->scroll(displayPoint(rfb::u16(body, 1), rfb::u16(body, 3)), displayDistance(s16(body, 5), s16(body, 7)),
                       phase);
        co_await inputRoom();
        break;
      }
      default: throw ScreenServerError::protocolError(unknownMessage(type));
    }
  }
}

asio::awaitable<void> ScreenServer::setEncodings(std::span<const std::int32_t> encodings) {
  if (!contains(encodings, rfb::RFBEncoding::zezudazudoH264))
    throw ScreenServerError::protocolError(std::string(kNoVideo));

  const rfb::VideoStreamOptions options(encodings);
  if (options != captureOptions_) {
    if (auto* configurable = dynamic_cast<ConfigurableFrameSource*>(source_.get())) {
      bool applied = false;
      try {
        co_await configurable->configure(options);
        applied = true;
      } catch (...) {
        // The source keeps its options, and so does the server.
      }
      if (applied) {
        captureOptions_ = options;
        encoder_.reset();
        needsKeyframe_ = true;
      }
    }
  }

  const bool wantsHEVC = contains(encodings, rfb::RFBEncoding::zezudazudoHEVC) && !hevcUnavailable_;
  if (wantsHEVC != (wantedCodec_ == rfb::RFBVideoCodec::hevc)) {
    wantedCodec_ = wantsHEVC ? rfb::RFBVideoCodec::hevc : rfb::RFBVideoCodec::h264;
    needsKeyframe_ = true;
  }

  sendsAlphaCursor_ = contains(encodings, rfb::RFBEncoding::zezudazudoAlphaCursor);
  sendsCursor_ = sendsAlphaCursor_ || contains(encodings, rfb::RFBEncoding::cursor);
  sendsPointer_ = contains(encodings, rfb::RFBEncoding::pointerPosition);

  if (contains(encodings, rfb::RFBEncoding::zezudazudoPixelScroll))
    co_await sendUpdate(ServerMessages::pixelScrollConfirmation());

  // The fields are read afresh after the write above.
  if (sendsCursor_ && cursor_) {
    try {
      co_await sendCursor(*cursor_);
    } catch (...) {
      // A cursor that does not arrive is replaced by the next one.
    }
  }
}

asio::awaitable<Bytes> ScreenServer::read(std::size_t count, bool insideMessage) {
  if (count == 0) co_return Bytes{};
  // The stall watch counts from the start of a wait inside a message and from every
  // arrival; between messages a client may be quiet for ever.
  readingMessage_ = insideMessage;
  lastRead_ = std::chrono::steady_clock::now();
  if (stash_.size() - stashStart_ < count) co_await besideReadDone();
  if (count > kReadAhead && stash_.size() - stashStart_ < count) co_return co_await readLong(count);
  while (stash_.size() - stashStart_ < count) {
    if (stashStart_ > 0) {
      stash_.erase(stash_.begin(), stash_.begin() + static_cast<std::ptrdiff_t>(stashStart_));
      stashStart_ = 0;
    }
    Bytes more;
    const auto asked = std::chrono::steady_clock::now();
    if (!streamEnded_ && !failure_) {
      try {
        more = co_await stream_->read(std::max(kReadAhead, count - stash_.size()));
      } catch (...) {
        more.clear();
      }
    }
    // A failure ends the loop at its next read, also where the client still sends: its
    // tunnel's end of stream, queued behind the writes it does not read, may never reach it.
    if (more.empty() || failure_) throw ScreenServerError::disconnected();
    lastRead_ = std::chrono::steady_clock::now();
    // A read that waited gave the thread back: the loop's turn begins anew.
    if (lastRead_ - asked >= kTurn) {
      turnStart_ = lastRead_;
      messagesThisTurn_ = 0;
    }
    if (stash_.empty()) {
      stash_ = std::move(more);
    } else {
      platform::append(stash_, more);
    }
  }
  readingMessage_ = false;
  const auto begin = stash_.begin() + static_cast<std::ptrdiff_t>(stashStart_);
  Bytes out(begin, begin + static_cast<std::ptrdiff_t>(count));
  stashStart_ += count;
  if (stashStart_ == stash_.size()) {
    stash_.clear();
    stashStart_ = 0;
  }
  co_return out;
}

// A body longer than the read-ahead (a clipboard text) is read straight into its own buffer:
// gathered in the stash it would take its size twice over, and once more for the copy out.
asio::awaitable<Bytes> ScreenServer::readLong(std::size_t count) {
  Bytes out(count);
  std::size_t have = stash_.size() - stashStart_;
  std::copy(stash_.begin() + static_cast<std::ptrdiff_t>(stashStart_), stash_.end(), out.begin());
  stash_.clear();
  stashStart_ = 0;
  while (have < count) {
    std::size_t arrived = 0;
    if (!streamEnded_ && !failure_) {
      try {
        arrived = co_await stream_->readSome(std::span(out).subspan(have), count - have);
      } catch (...) {
        arrived = 0;
      }
    }
    if (arrived == 0 || failure_) throw ScreenServerError::disconnected();
    have += arrived;
    lastRead_ = std::chrono::steady_clock::now();
  }
  readingMessage_ = false;
  co_return out;
}

asio::awaitable<void> ScreenServer::inputRoom() {
  if (input_->hasRoom()) co_return;
  auto [wait, wake] = platform::makeOneShot<void>();
  roomOrEnd_ = wake;
  heldSince_ = std::chrono::steady_clock::now();
  spawn([](std::shared_ptr<ScreenServer> self, platform::OneShotResolver<void> room) -> asio::awaitable<void> {
    co_await self->input_->ready();
    room.resolve();
  }(shared_from_this(), std::move(wake)));
  if (!readingBeside_) readBeside();
  co_await wait.wait();
  roomOrEnd_ = {};
  if (watchingEnd_) endWatch_.emit(asio::cancellation_type::terminal);
  // The client is gone, or the session failed: what the client sent after the input that
  // filled the desktop is dropped, as the desktop drops the typing it has not posted.
  if (streamEnded_ || failure_) throw ScreenServerError::disconnected();
}

void ScreenServer::readBeside() {
  if (streamEnded_) return;
  if (stash_.size() - stashStart_ >= kBesideReadLimit) {
    watchForEnd();
    return;
  }
  readingBeside_ = true;
  spawn([](std::shared_ptr<ScreenServer> self) -> asio::awaitable<void> {
    Bytes more;
    try {
      more = co_await self->stream_->read(kReadAhead);
    } catch (...) {
      more.clear();
    }
    self->readingBeside_ = false;
    if (more.empty()) {
      self->streamEnded_ = true;
    } else {
      platform::append(self->stash_, more);
    }
    std::exchange(self->besideReadDone_, {}).resolve();
    if (self->streamEnded_) {
      std::exchange(self->roomOrEnd_, {}).resolve();
    } else if (self->roomOrEnd_) {
      self->readBeside();
    }
  }(shared_from_this()));
}

// A reset, an orderly end or the tunnel's end ends the wait within a moment, whatever the
// stash and the desktop still hold.
void ScreenServer::watchForEnd() {
  if (watchingEnd_) return;
  watchingEnd_ = true;
  spawn(
      [](std::shared_ptr<ScreenServer> self) -> asio::awaitable<void> {
        bool ended = false;
        try {
          co_await self->stream_->ended();
          ended = true;
        } catch (...) {
          // The room came first, or the session is ending.
        }
        self->watchingEnd_ = false;
        if (ended) {
          self->streamEnded_ = true;
          std::exchange(self->roomOrEnd_, {}).resolve();
        } else if (self->roomOrEnd_ && !self->ending_) {
          // Held back again while this watch ended.
          self->readBeside();
        }
      }(shared_from_this()),
      endWatch_.slot());
}

asio::awaitable<void> ScreenServer::besideReadDone() {
  if (!readingBeside_) co_return;
  auto [wait, done] = platform::makeOneShot<void>();
  besideReadDone_ = std::move(done);
  co_await wait.wait();
}

rfb::VectorF ScreenServer::displayPoint(int x, int y) const {
  const rfb::RectF bounds = source_->displayBounds();
  if (size_.width <= 0 || size_.height <= 0) return {bounds.minX(), bounds.minY()};
  return {bounds.minX() + bounds.width * x / size_.width, bounds.minY() + bounds.height * y / size_.height};
}

rfb::VectorF ScreenServer::displayDistance(int dx, int dy) const {
  if (size_.width < 1 || size_.height < 1) return {static_cast<double>(dx), static_cast<double>(dy)};
  const rfb::RectF bounds = source_->displayBounds();
  return {bounds.width * dx / size_.width, bounds.height * dy / size_.height};
}

}  // namespace server
