// controller: the controller's side of the road, for tests and local runs.
//
//   controller pair --home DIR --link-file FILE [--name NAME] [--timeout S]
//       pairs with the computer whose pairing link FILE holds, prints "PAIRED <device ID>
//       <name>" with the name the computer sent, and keeps its record in DIR/mac.json.
//   controller lookup --signal URL --code CODE
//       prints the pairing link registered under the code.
//   controller connect --home DIR --signal URL [--service S] [--bytes N | --file PATH]
//                      [--duration S] [--approval-timeout S] [--timeout S] [--relay]
//                      [--relay-only]
//       connects to the computer of DIR/mac.json, sends N random bytes (1 MiB unless given)
//       or the file's bytes, spread over --duration seconds when given, and reads them
//       back: "ECHO OK <n> bytes sha256 <hex>" when every byte came back unchanged.
//   controller view --home DIR --signal URL --output FILE.png [--service S] [--quiet S]
//                   [--approval-timeout S] [--timeout S] [--hold S] [--linger S]
//                   [--pointer X,Y] [--type TEXT] [--clipboard TEXT]
//       views the computer's screen ("capture": high performance, else standard mode), sends
//       the input asked for once the first picture is still, and writes the last picture.
//       --timeout counts from the connection; a screen that never stays still for --quiet
//       within it gives its newest picture, with a "NOT STILL" line.
//   controller unread --home DIR --signal URL [--seconds S] [--every S] [--approval-timeout S]
//       connects in high performance mode, finishes the RFB handshake and asks for the
//       screen every --every seconds (0.05) for --seconds (60) without reading any of it:
//       "READY <w>x<h>", then "ENDED after ..." when a request could not be sent, or
//       "STILL CONNECTED after <n> requests".
//   controller offers --home DIR --signal URL [--count N] [--within S] [--service S]
//                     [--wait S]
//       sends N connection offers from one login, spread over --within seconds, as a
//       controller that keeps asking would, and prints how the computer answered each:
//       "REPLY <n> waiting", "REPLY <n> refused <reason>", "REPLY <n> answer", then
//       "OFFERS <N> answered <a> refused <r> unanswered <u>" once each has its final reply
//       or --wait seconds after the last went.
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
#include "command_line/command_line.h"
#include "road/console.h"
#include "road/controller_offers.h"
#include "road/controller_steps.h"
#include "road/controller_unread.h"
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

struct PairOptions {
  std::string home;
  std::string linkFile;
  std::string name = "Road Controller";
  double timeout = 10;
};

struct LookupOptions {
  std::string signal;
  std::string code;
};

struct ConnectOptions {
  std::string home;
  std::string signal;
  std::optional<std::string> service;
  double bytes = 1 << 20;
  std::optional<std::string> file;
  double duration = 0;
  double approvalTimeout = 70;
  double timeout = 10;
  bool relay = false;
  bool relayOnly = false;
};
constexpr std::size_t kChunk = 65536;
using road::run;

int pair(const PairOptions& options) {
  const fs::path home = options.home;
  const auto invitation = tunnel::PairingInvitation::fromText(road::readFile(options.linkFile));
  if (!invitation) return command_line::usageError(options.linkFile + " does not hold a pairing link");
  fs::create_directories(home);
  const auto identity = road::loadOrCreateIdentity(home / "identity");
  say("Pairing with " + invitation->name + " through " + invitation->signalingURL.text());
  const auto mac = run(tunnel::TunnelDialer::pair(*invitation, identity, options.name, options.timeout));
  road::writeFileAtomically(home / "mac.json", nlohmann::json(mac).dump(2) + "\n");
  say("PAIRED " + mac.deviceID + " " + mac.name);
  return 0;
}

// The link text: the invitation itself cannot travel through a future.
asio::awaitable<std::string> lookedUpLink(tunnel::PairingCode code, platform::Url url) {
  const auto invitation = co_await code.invitation(url);
  co_return invitation.link().text();
}

int lookup(const LookupOptions& options) {
  const auto code = tunnel::PairingCode::parse(options.code);
  if (!code) return command_line::usageError("--code needs nine digits");
  say(run(lookedUpLink(*code, *platform::Url::parse(options.signal))));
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

int connect(const ConnectOptions& options) {
  const fs::path home = options.home;
  const auto url = platform::Url::parse(options.signal);
  const auto identity = road::loadOrCreateIdentity(home / "identity");
  const auto mac = nlohmann::json::parse(road::readFile(home / "mac.json")).get<tunnel::PairedDevice>();

  platform::Bytes payload;
  if (options.file) {
    payload = platform::toBytes(road::readFile(*options.file));
  } else {
    payload = platform::randomBytes(static_cast<std::size_t>(options.bytes));
  }
  const auto sentDigest = platform::crypto::sha256(payload);

  say("Connecting to " + mac.name);
  tunnel::TunnelDialer::ConnectRequest request{
      .to = mac,
      .signalingURL = *url,
      .identity = identity,
      .service = options.service,
      .allowRelay = options.relay || options.relayOnly,
      .relayOnly = options.relayOnly,
      .approvalTimeout = options.approvalTimeout,
      .timeout = options.timeout,
      .onWaiting = [] { say("The computer is asking whether to accept"); },
      .onAccepted = [] { say("The computer accepted"); },
      .log = say};
  auto connection = run(tunnel::TunnelDialer::connect(std::move(request)));
  say("Connected over " + connection->initialRoute() + "; sending " + std::to_string(payload.size()) + " bytes");

  auto& context = platform::IoPool::shared().context();
  auto sent = asio::co_spawn(context, send(connection, payload, options.duration), asio::use_future);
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
  CLI::App app{"The controller's side of the road: pairs with a computer, looks up pairing codes, and\n"
               "connects to a paired computer to check that it echoes every byte, to view its screen, to ask for it unread or to offer again and again.",
               "controller"};
  command_line::addVersion(app, "controller");
  app.require_subcommand(1);

  PairOptions pairing;
  auto* pairCommand = app.add_subcommand("pair", "pairs with the computer whose pairing link a file holds");
  pairCommand->add_option("--home", pairing.home, "this controller's folder")->required();
  pairCommand->add_option("--link-file", pairing.linkFile, "the file that holds the pairing link")->required();
  pairCommand->add_option("--name", pairing.name, "this controller's name, as the computer shows it")->capture_default_str();
  pairCommand->add_option("--timeout", pairing.timeout, "seconds for the whole pairing")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();

  LookupOptions looking;
  auto* lookupCommand = app.add_subcommand("lookup", "prints the pairing link registered under a code");
  lookupCommand->add_option("--signal", looking.signal, "the signaling server")->required()->check(command_line::url());
  lookupCommand->add_option("--code", looking.code, "the nine digits of the code")->required();

  ConnectOptions connecting;
  auto* connectCommand =
      app.add_subcommand("connect", "connects to the paired computer, sends bytes and checks that they come back");
  connectCommand->add_option("--home", connecting.home, "this controller's folder")->required();
  connectCommand->add_option("--signal", connecting.signal, "the signaling server")
      ->required()
      ->check(command_line::url());
  connectCommand->add_option("--service", connecting.service, "the service to ask for");
  connectCommand->add_option("--bytes", connecting.bytes, "random bytes to send")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  connectCommand->add_option("--file", connecting.file, "a file whose bytes to send instead");
  connectCommand->add_option("--duration", connecting.duration, "seconds over which to spread the sending")
      ->check(CLI::NonNegativeNumber);
  connectCommand->add_option("--approval-timeout", connecting.approvalTimeout,
                             "seconds the computer's user has each time the computer asks")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  connectCommand->add_option("--timeout", connecting.timeout, "seconds of dialing once the computer has answered")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  connectCommand->add_flag("--relay", connecting.relay, "offers a relay ticket too");
  connectCommand->add_flag("--relay-only", connecting.relayOnly, "offers no candidates, only a relay ticket");

  road::ViewOptions viewing;
  auto* viewCommand = app.add_subcommand(
      "view", "connects to the paired computer, views its screen and keeps the last picture as a PNG file");
  viewCommand->add_option("--home", viewing.home, "this controller's folder")->required();
  viewCommand->add_option("--signal", viewing.signal, "the signaling server")->required()->check(command_line::url());
  viewCommand->add_option("--output", viewing.output, "the PNG file to write")->required();
  viewCommand->add_option("--quiet", viewing.quiet, "seconds without an event after a picture that end the view")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  viewCommand->add_option("--approval-timeout", viewing.approvalTimeout,
                          "seconds the computer's user has each time the computer asks")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  viewCommand->add_option("--timeout", viewing.timeout,
                          "seconds, once connected, for the screen to stay still; one that never does gives its "
                          "newest picture")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  viewCommand->add_option("--service", viewing.service,
                          "\"capture\" for high performance mode, any other for standard mode")
      ->capture_default_str();
  viewCommand->add_option("--hold", viewing.hold, "seconds to stay connected after the first still picture")
      ->check(CLI::NonNegativeNumber);
  viewCommand->add_option("--linger", viewing.linger, "seconds to stay connected after the picture was written")
      ->check(CLI::NonNegativeNumber);
  viewCommand->add_option("--pointer", viewing.pointer, "X,Y: moves the pointer there after the first picture");
  viewCommand->add_option("--type", viewing.text, "text to type after the first picture");
  viewCommand->add_option("--clipboard", viewing.clipboard, "text to put on the computer's clipboard after the first picture");

  road::OffersOptions offering;
  auto* offersCommand =
      app.add_subcommand("offers", "sends many connection offers from one login and prints the computer's replies");
  offersCommand->add_option("--home", offering.home, "this controller's folder")->required();
  offersCommand->add_option("--signal", offering.signal, "the signaling server")->required()->check(command_line::url());
  offersCommand->add_option("--count", offering.count, "offers to send")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  offersCommand->add_option("--within", offering.within, "seconds over which to spread them")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  offersCommand->add_option("--service", offering.service, "the service to ask for");
  offersCommand->add_option("--wait", offering.wait, "seconds after the last offer to wait for the replies")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();

  road::UnreadOptions unreading;
  auto* unreadCommand = app.add_subcommand(
      "unread", "connects in high performance mode and asks for the screen again and again without reading it");
  unreadCommand->add_option("--home", unreading.home, "this controller's folder")->required();
  unreadCommand->add_option("--signal", unreading.signal, "the signaling server")->required()->check(command_line::url());
  unreadCommand->add_option("--seconds", unreading.seconds, "seconds to go on asking")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  unreadCommand->add_option("--every", unreading.every, "seconds between two requests")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  unreadCommand->add_option("--approval-timeout", unreading.approvalTimeout,
                            "seconds the computer's user has each time the computer asks")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();

  if (const auto status = command_line::parse(app, argc, argv)) return *status;
  try {
    if (*pairCommand) return pair(pairing);
    if (*lookupCommand) return lookup(looking);
    if (*viewCommand) return road::view(viewing);
    if (*offersCommand) return road::offers(offering);
    if (*unreadCommand) return road::unread(unreading);
    return connect(connecting);
  } catch (const std::exception& error) {
    say(error.what());
    return 1;
  }
}
