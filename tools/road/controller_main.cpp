// controller: the controller's side of the road, for tests and local runs.
//
//   controller pair --home DIR --link-file FILE [--name NAME] [--timeout S]
//       pairs with the Mac whose pairing link FILE holds, prints "PAIRED <device ID>
//       <platform>" and keeps the Mac's record in DIR/mac.json.
//   controller lookup --signal URL --code CODE
//       prints the pairing link registered under the code.
//   controller connect --home DIR --signal URL [--service S] [--bytes N | --file PATH]
//                      [--duration S] [--approval-timeout S] [--timeout S] [--relay]
//                      [--relay-only]
//       connects to the Mac of DIR/mac.json, sends N random bytes (1 MiB unless given)
//       or the file's bytes, spread over --duration seconds when given, and reads them
//       back: "ECHO OK <n> bytes sha256 <hex>" when every byte came back unchanged.
//   controller view --home DIR --signal URL --output FILE.png [--quiet S] [--timeout S]
//       connects to the Mac with the service "capture", views its screen through the
//       RFB client until no update came for --quiet seconds (1.5 unless given), writes
//       the last decoded picture to FILE.png and prints "PICTURE <width>x<height>".
//
// DIR/identity holds this controller's identity (made at the first run). Log lines and
// steps go to standard output; a failure prints its text and exits with 1.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/crypto.h"
#include "platform/hex.h"
#include "platform/io_pool.h"
#include "platform/random.h"
#include "road/arguments.h"
#include "road/console.h"
#include "road/controller_steps.h"
#include "road/controller_view.h"
#include "road/home_files.h"
#include "tunnel/dialer/tunnel_dialer.h"
#include "tunnel/signaling/pairing_code.h"
#include "tunnel/signaling/pairing_invitation.h"
#include "tunnel/tunnel_connection.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using road::say;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: controller pair --home DIR --link-file FILE [--name NAME] [--timeout S]\n"
    "       controller lookup --signal URL --code CODE\n"
    "       controller connect --home DIR --signal URL [--service S] [--bytes N | --file PATH] [--duration S]\n"
    "                          [--approval-timeout S] [--timeout S] [--relay] [--relay-only]\n"
    "       controller view --home DIR --signal URL --output FILE.png [--quiet S] [--timeout S]\n";
constexpr std::size_t kChunk = 65536;
using road::run;

int pair(const road::Arguments& arguments) {
  const fs::path home = arguments.required("home");
  const auto invitation = tunnel::PairingInvitation::fromText(road::readFile(arguments.required("link-file")));
  if (!invitation) arguments.fail(arguments.required("link-file") + " does not hold a pairing link");
  fs::create_directories(home);
  const auto identity = road::loadOrCreateIdentity(home / "identity");
  say("Pairing with " + invitation->name + " through " + invitation->signalingURL.text());
  const auto mac = run(tunnel::TunnelDialer::pair(*invitation, identity,
                                                  arguments.value("name").value_or("Road Controller"),
                                                  arguments.number("timeout", 10)));
  road::writeFileAtomically(home / "mac.json", nlohmann::json(mac).dump(2) + "\n");
  say("PAIRED " + mac.deviceID + " " + mac.platform.value_or("unknown"));
  return 0;
}

// The link text: the invitation itself cannot travel through a future.
asio::awaitable<std::string> lookedUpLink(tunnel::PairingCode code, platform::Url url) {
  const auto invitation = co_await code.invitation(url);
  co_return invitation.link().text();
}

int lookup(const road::Arguments& arguments) {
  const auto url = platform::Url::parse(arguments.required("signal"));
  if (!url) arguments.fail("--signal needs a URL");
  const auto code = tunnel::PairingCode::parse(arguments.required("code"));
  if (!code) arguments.fail("--code needs nine digits");
  say(run(lookedUpLink(*code, *url)));
  return 0;
}

// Writes `payload` in chunks, no faster than `duration` allows.
asio::awaitable<void> send(std::shared_ptr<tunnel::TunnelConnection> connection, platform::Bytes payload,
                           double duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < payload.size();) {
    const std::size_t count = std::min(kChunk, payload.size() - sent);
    co_await connection->write(platform::Bytes(payload.begin() + static_cast<std::ptrdiff_t>(sent),
                                               payload.begin() + static_cast<std::ptrdiff_t>(sent + count)));
    sent += count;
    if (duration > 0) {
      timer.expires_at(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                   duration * static_cast<double>(sent) / static_cast<double>(payload.size()))));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

struct Received {
  std::uint64_t count = 0;
  platform::crypto::Digest digest{};
};

// Reads until `expected` bytes came or the Mac ended its side.
asio::awaitable<Received> receive(std::shared_ptr<tunnel::TunnelConnection> connection, std::uint64_t expected) {
  platform::crypto::Sha256 hash;
  Received received;
  while (received.count < expected) {
    const auto bytes = co_await connection->read(kChunk);
    if (bytes.empty()) break;
    received.count += bytes.size();
    hash.update(bytes);
  }
  received.digest = hash.finish();
  co_return received;
}

int connect(const road::Arguments& arguments) {
  const fs::path home = arguments.required("home");
  const auto url = platform::Url::parse(arguments.required("signal"));
  if (!url) arguments.fail("--signal needs a URL");
  const auto identity = road::loadOrCreateIdentity(home / "identity");
  const auto mac = nlohmann::json::parse(road::readFile(home / "mac.json")).get<tunnel::PairedDevice>();

  platform::Bytes payload;
  if (const auto file = arguments.value("file")) {
    payload = platform::toBytes(road::readFile(*file));
  } else {
    payload = platform::randomBytes(static_cast<std::size_t>(arguments.number("bytes", 1 << 20)));
  }
  const auto sentDigest = platform::crypto::sha256(payload);

  say("Connecting to " + mac.name);
  std::optional<std::string> service = arguments.value("service");
  auto connection = run(tunnel::TunnelDialer::connect(
      mac, *url, identity, service, arguments.has("relay") || arguments.has("relay-only"), arguments.has("relay-only"),
      [] { say("The Mac is asking whether to accept"); }, [] { say("The Mac accepted"); },
      arguments.number("approval-timeout", 70), say, arguments.number("timeout", 10)));
  say("Connected over " + connection->initialRoute() + "; sending " + std::to_string(payload.size()) + " bytes");

  auto& context = platform::IoPool::shared().context();
  auto sent = asio::co_spawn(context, send(connection, payload, arguments.number("duration", 0)), asio::use_future);
  const auto received = run(receive(connection, payload.size()));
  sent.get();
  // Only now: the session of an ended side goes 5 s after the Mac has acknowledged the end,
  // which a slow echo could outlast.
  connection->close();
  const bool matches = received.count == payload.size() && received.digest == sentDigest;
  if (!matches) {
    say("ECHO FAILED: sent " + std::to_string(payload.size()) + " bytes sha256 " + platform::toHex(sentDigest) + ", received " +
        std::to_string(received.count) + " bytes sha256 " + platform::toHex(received.digest));
  } else {
    say("ECHO OK " + std::to_string(received.count) + " bytes sha256 " + platform::toHex(received.digest));
  }
  // Leaving at once would take the end of stream away before the Mac has it, and the
  // Mac's echo would wait for it until its idle time-out.
  run(road::closed(connection));
  return matches ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "pair") {
      return pair(road::Arguments(argc, argv, 2, {"home", "link-file", "name", "timeout"}, {}, kUsage));
    }
    if (command == "lookup") return lookup(road::Arguments(argc, argv, 2, {"signal", "code"}, {}, kUsage));
    if (command == "view") {
      return road::view(road::Arguments(argc, argv, 2, {"home", "signal", "output", "quiet", "timeout"}, {}, kUsage));
    }
    if (command == "connect") {
      return connect(road::Arguments(argc, argv, 2,
                                     {"home", "signal", "service", "bytes", "file", "duration", "approval-timeout",
                                      "timeout"},
                                     {"relay", "relay-only"}, kUsage));
    }
  } catch (const std::exception& error) {
    say(error.what());
    return 1;
  }
  std::cerr << kUsage;
  return 2;
}
