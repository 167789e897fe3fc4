// Time from TunnelDialer::connect to the first byte the Mac sends, on loopback with
// automatic approval: the whole road of one connection (the controller's signaling login,
// its candidates and reflexive query, offer and answer through the signaling server, the
// Mac's own reflexive query and punching, the handshake and the first data). Beside it,
// the same first byte over a bare endpoint dial, where both sides already know each
// other's keys and address. The two kinds take turns, each going first every other time.
//
// It enters a network namespace of its own first (it must run as root).
//   dialer_connect_bench [--connections N]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/private_network.h"
#include "command_line/command_line.h"
#include "platform/date.h"
#include "platform/io_pool.h"
#include "signaling-server/signaling_server.h"
#include "tunnel/dialer/tunnel_dialer.h"
#include "tunnel/host/tunnel_host.h"
#include "tunnel/tunnel_connection.h"
#include "tunnel/tunnel_endpoint.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tunnel::PairedDevice;
using tunnel::TunnelConnection;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What an RFB server does first: the Mac speaks, then the controller.
asio::awaitable<void> greet(std::shared_ptr<TunnelConnection> connection) {
  try {
    // Nobody waits for this coroutine, so a failed write just ends it; the dialling side is where
    // a missing byte shows.
    platform::Bytes greeting(1, 'R');
    co_await connection->write(std::move(greeting));
  } catch (const std::exception&) {
  }
}

// The caller passes start so that preparing the dial counts too. An awaitable is lazy: the dial
// begins only at the co_await here, not when the caller creates it.
asio::awaitable<double> firstByteAfter(Clock::time_point start, asio::awaitable<std::shared_ptr<TunnelConnection>> dial) {
  auto connection = co_await std::move(dial);
  const auto bytes = co_await connection->read(1);
  // Taken before cancel(), so that closing the connection is not part of the time.
  const double elapsed = millisecondsSince(start);
  connection->cancel();
  // An empty read means that the stream ended. The exception leaves through run's get() in main,
  // so a failed connection never enters the figures as a time.
  if (bytes.empty()) throw std::runtime_error("the Mac ended the stream before its first byte");
  co_return elapsed;
}

// Nearest rank on a sorted copy; values must not be empty, which main ensures with at least one
// connection. With the default 50, p99 is index 0.99 * 49 + 0.5 = 49, the maximum itself, so a p99
// apart from the maximum needs more connections.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

// Expects the times in the order they were measured: front() is the first connection, made without
// a warm-up, and is shown apart because it may carry one-time costs.
void report(const char* what, const std::vector<double>& milliseconds) {
  std::printf("%-52s p50 %6.2f ms  p99 %6.2f ms  min %6.2f ms  max %6.2f ms  first %6.2f ms\n", what,
              percentile(milliseconds, 0.5), percentile(milliseconds, 0.99),
              *std::min_element(milliseconds.begin(), milliseconds.end()),
              *std::max_element(milliseconds.begin(), milliseconds.end()), milliseconds.front());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The time from TunnelDialer::connect to the Mac's first byte on loopback, beside a bare endpoint "
               "dial (as root: it runs in a network namespace of its own).",
               "dialer_connect_bench"};
  int connections = 50;
  app.add_option("--connections", connections, "connections of each kind, the kinds taking turns")
      ->check(CLI::Range(1, 100'000))
      ->capture_default_str();
  if (const auto status = command_line::parse(app, argc, argv)) return *status;
  bench::startRun();
  // Must come before the pool: on Linux a thread's new network namespace passes to the threads it
  // starts later, not to those already running.
  if (!bench::enterPrivateNetwork()) return 1;

  platform::IoPool pool(4);
  auto& context = pool.context();
  // Starts a coroutine on the pool and blocks the main thread until it ends, returning its result
  // or rethrowing its exception. Connections are therefore measured strictly one at a time.
  const auto run = [&context](auto work) { return asio::co_spawn(context, std::move(work), asio::use_future).get(); };

  signaling_server::Server server(context.get_executor(), {});
  const auto url = *platform::Url::parse(server.url());
  const tunnel::DeviceIdentity macIdentity, controllerIdentity;
  // Each side is given the other's public keys beforehand: the host lists the controller among its
  // paired devices and the dialer names the Mac as its target, so no pairing is part of the
  // measured time.
  const PairedDevice controller(controllerIdentity.publicKeys(), "Bench Phone", std::nullopt, platform::Date::now());
  const PairedDevice mac(macIdentity.publicKeys(), "Bench Mac", "mac", platform::Date::now());

  std::promise<void> online;
  // The status may turn online more than once, and a second set_value on the promise would throw.
  std::once_flag onlineOnce;
  auto host = tunnel::TunnelHost::create(
      {.identity = macIdentity,
       .signalingURL = url,
       .name = "Bench Mac",
       .includeLoopback = true,
       .platform = "mac",
       .pairedDevices = [controller] { return std::vector{controller}; },
       .onPaired = {},
       .approve = {},
       .checkService = {},
       .onConnection =
           [&context](std::shared_ptr<TunnelConnection> connection, const PairedDevice&) {
             // Spawned rather than awaited, so the host's callback returns at once and the
             // greeting runs on its own.
             asio::co_spawn(context, greet(std::move(connection)), asio::detached);
           },
       .onStatus =
           [&](const tunnel::TunnelHost::Status& status) {
             if (status.kind == tunnel::TunnelHost::Status::Case::online) {
               std::call_once(onlineOnce, [&] { online.set_value(); });
             }
           }},
      {&context, {}, {}});
  host->start();
  // Waits until the host is online; otherwise the first dial would also measure the Mac's own
  // login, or fail for want of a host.
  online.get_future().get();

  // The bare dial: an endpoint that authorises the dialer's key and greets at once.
  auto answering = tunnel::TunnelEndpoint::create(
      macIdentity, 0, true, [](platform::ByteView) { return true; },
      [&context](std::shared_ptr<TunnelConnection> connection) {
        asio::co_spawn(context, greet(std::move(connection)), asio::detached);
      },
      context);
  // Made once and used for every bare dial, so creating an endpoint is not in the bare figure. It
  // gets no callbacks because it only dials.
  auto dialing = tunnel::TunnelEndpoint::create(controllerIdentity, 0, true, {}, {}, context);
  // The one address to try is known in advance, with the port the answering endpoint really has,
  // so this side needs neither signaling nor a reflexive query.
  const std::vector<tunnel::Candidate> target{{tunnel::Candidate::Kind::host, "127.0.0.1", answering->localPort()}};

  std::vector<double> road, bare;
  for (int i = 0; i < connections; ++i) {
    // Even rounds start with the full road and odd ones with the bare dial, and each round adds
    // one time to both lists.
    bench::inTurn(
        static_cast<std::size_t>(i),
        [&] {
          // Taken before the request is built, so the figure covers everything a caller of connect
          // would wait for.
          const auto start = Clock::now();
          tunnel::TunnelDialer::ConnectRequest request{.to = mac,
                                                       .signalingURL = url,
                                                       .identity = controllerIdentity,
                                                       .service = std::string("screen-sharing"),
                                                       .approvalTimeout = 70,
                                                       .timeout = 10,
                                                       .onWaiting = {},
                                                       .onAccepted = {},
                                                       .log = {}};
          road.push_back(
              run(firstByteAfter(start, tunnel::TunnelDialer::connect(std::move(request), {&context, {}, {}}))));
        },
        [&] {
          const auto start = Clock::now();
          bare.push_back(
              run(firstByteAfter(start, dialing->connect(macIdentity.publicKeys(), target, std::nullopt, 10))));
        });
  }

  std::printf("time from connect to the Mac's first byte, loopback, %d connections each\n", connections);
  report("TunnelDialer.connect (signaling, offer, answer, dial)", road);
  report("TunnelEndpoint.connect alone (handshake, first data)", bare);

  // The host, the endpoints and the signaling server all work on the pool's context, so they are
  // shut down first and the pool last.
  host->stop();
  answering->close();
  dialing->close();
  server.stop();
  pool.stop();
  return 0;
}
