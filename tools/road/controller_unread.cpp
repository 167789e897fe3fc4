/*
 * Connects to a paired computer's screen, does the client's half of an RFB handshake by hand and
 * then keeps asking for pictures it does not read. unread() runs the steps in order: identity and
 * device record, connection, handshake(), ask() and a final cancel. The size that handshake()
 * returns goes into ask()'s requests. Within the handshake one stash passes from take() to take(),
 * so bytes that arrive early serve the next message.
 */
#include "road/controller_unread.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/bytes.h"
#include "platform/exception_text.h"
#include "rfb/big_endian.h"
#include "rfb/rfb_encoding.h"
#include "rfb/rfb_messages.h"
#include "road/console.h"
#include "road/controller_steps.h"
#include "road/home_files.h"
#include "tunnel/dialer/tunnel_dialer.h"
#include "tunnel/signaling/tunnel_service.h"

namespace road {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kVersion = "RFB 003.008\n";
// The system's video, without which the screen server ends the session, and Raw.
constexpr std::int32_t kEncodings[] = {rfb::RFBEncoding::zezudazudoH264, rfb::RFBEncoding::raw};

// Exactly `count` bytes of the handshake; what came beyond them stays in `stash`.
asio::awaitable<platform::Bytes> take(tunnel::TunnelConnection& connection, platform::Bytes& stash,
                                      std::size_t count) {
  // A read may bring less or more than one message. With 5 bytes stashed and 12 wanted it reads
  // again; with 40 stashed it reads nothing and leaves 28. A count of 0 returns empty at once.
  while (stash.size() < count) {
    const auto more = co_await connection.read(65'536);
    if (more.empty()) throw std::runtime_error("the computer ended the connection during the handshake");
    platform::append(stash, more);
  }
  platform::Bytes taken(stash.begin(), stash.begin() + static_cast<std::ptrdiff_t>(count));
  stash.erase(stash.begin(), stash.begin() + static_cast<std::ptrdiff_t>(count));
  co_return taken;
}

// The client's side of a 3.8 handshake without security, which the tunnel's own makes
// enough; returns the screen's size. Nothing is read after ServerInit.
asio::awaitable<std::pair<std::uint16_t, std::uint16_t>> handshake(tunnel::TunnelConnection& connection) {
  platform::Bytes stash;
  co_await take(connection, stash, 12);
  co_await connection.write(platform::Bytes(kVersion.begin(), kVersion.end()));
  const auto count = (co_await take(connection, stash, 1))[0];
  // A count of 0 is the server's refusal, so no list of types follows it.
  if (count == 0) throw std::runtime_error("the computer refused the session");
  const auto types = co_await take(connection, stash, count);
  if (std::find(types.begin(), types.end(), 1) == types.end()) throw std::runtime_error("no security None offered");
  // One byte of value 1, not two bytes: it picks security type None.
  co_await connection.write(platform::Bytes(1, 1));
  const auto result = co_await take(connection, stash, 4);
  if (rfb::u32(result, 0) != 0) throw std::runtime_error("the computer refused the security type");
  // ClientInit: the nonzero shared flag asks the server to keep its other clients connected.
  co_await connection.write(platform::Bytes(1, 1));
  // The fixed part of ServerInit: width at 0, height at 2, 16 bytes of pixel format at 4 and the
  // name's length at 20.
  const auto init = co_await take(connection, stash, 24);
  co_await take(connection, stash, rfb::u32(init, 20));
  co_await connection.write(rfb::RFBMessages::setEncodings(kEncodings));
  co_return std::pair{rfb::u16(init, 0), rfb::u16(init, 2)};
}

// Asks until `until`; a write that fails is the connection's end, which the computer made.
asio::awaitable<void> ask(std::shared_ptr<tunnel::TunnelConnection> connection, std::uint16_t width,
                          std::uint16_t height, Clock::duration every, Clock::time_point until) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto started = Clock::now();
  // The first request asks for the whole screen, the later ones only for changes.
  bool incremental = false;
  long requests = 0;
  try {
    // The time is checked only between requests. At one every 0.05 s for 60 s, about 1200 go out
    // at most, fewer when writes take long.
    while (Clock::now() < until) {
      co_await connection->write(rfb::RFBMessages::framebufferUpdateRequest(incremental, 0, 0, width, height));
      incremental = true;
      ++requests;
      timer.expires_after(every);
      co_await timer.async_wait(asio::use_awaitable);
    }
  } catch (...) {
    // The failure ends here as a report, so unread() still goes on to its cancel and returns 0.
    const auto after = std::chrono::duration<double>(Clock::now() - started).count();
    say("ENDED after " + std::to_string(after) + " s and " + std::to_string(requests) +
        " requests: " + platform::exceptionText(std::current_exception()));
    co_return;
  }
  say("STILL CONNECTED after " + std::to_string(requests) + " requests");
}

}  // namespace

int unread(const UnreadOptions& options) {
  const std::filesystem::path home = options.home;
  const auto url = platform::Url::parse(options.signal);
  const auto identity = loadOrCreateIdentity(home / "identity");
  const auto mac = nlohmann::json::parse(readFile(home / "mac.json")).get<tunnel::PairedDevice>();
  say("Connecting to " + mac.name + " in high performance mode");
  auto connection =
      connectForScreen(mac, *url, identity, std::string(tunnel::TunnelService::capture), options.approvalTimeout);
  const auto size = run(handshake(*connection));
  say("READY " + std::to_string(size.first) + "x" + std::to_string(size.second) + "; asking without reading");
  const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.every));
  // Counted from after the handshake, so the wait for approval takes nothing from the asking time.
  const auto until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  run(ask(connection, size.first, size.second, every, until));
  // A reset, not an orderly end: the end of stream would wait behind all that was not read.
  connection->cancel();
  return 0;
}

}  // namespace road
