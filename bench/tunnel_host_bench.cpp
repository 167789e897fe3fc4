// How long the tunnel host takes, from an offer's arrival, to send its answer when
// approval is automatic: p50 and p99 over a run of offers on loopback, one at a time, each
// through the test signaling server from a scripted controller. Where the time goes:
//   intake   the server's forward of the offer to the host's service check, the first step
//            of the offer's task: the frame read, the signature check, the replay guard and
//            the start of the task;
//   offer    the service check to the "Answering" line: the admission, the host candidates,
//            the reflexive query to the server's STUN service and the start of punching;
//   reply    the "Answering" line to the controller holding the answer: signing, the
//            server's forward and the controller's read.
// The host's own part is intake plus offer. The intake's Ed25519 check, the answer's
// signing and the STUN query are also timed alone.
//
// It enters a network namespace of its own first (it must run as root), so that no
// endpoint ever lists or sends to an address of this machine.
//   tunnel_host_bench [--offers N]

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/private_network.h"
#include "command_line/command_line.h"
#include "platform/io_pool.h"
#include "platform/uuid.h"
#include "signaling-server/signaling_server.h"
#include "support/async.h"
#include "tunnel/host/tunnel_host.h"
#include "tunnel/tunnel_endpoint.h"
#include "unit/tunnel/host/scripted_controller.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tunnel::TunnelMessage;

double since(Clock::time_point start, Clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at - start).count();
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const auto at = [&](double fraction) {
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
  };
  return {at(0.50), at(0.99), values.back()};
}

void print(const char* what, const std::vector<double>& milliseconds) {
  const auto p = percentiles(milliseconds);
  std::printf("  %-44s p50 %7.3f ms   p99 %7.3f ms   max %7.3f ms\n", what, p.p50, p.p99, p.max);
}

// The moments one offer passes, stamped by whoever sees them.
class Stamps {
 public:
  void mark(const std::string& what) {
    std::lock_guard lock(mutex_);
    times_[what].push_back(Clock::now());
    changed_.notify_all();
  }
  Clock::time_point nth(const std::string& what, std::size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return times_[what].size() > index; });
    if (times_[what].size() <= index) throw std::runtime_error("no " + what + " for offer " + std::to_string(index));
    return times_[what][index];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<Clock::time_point>> times_;
};

template <typename Work>
std::vector<double> timeEach(int count, Work work) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(since(start, Clock::now()));
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The tunnel host's time from an offer's arrival to its answer, with where the time goes (as root: "
               "it runs in a network namespace of its own).",
               "tunnel_host_bench"};
  int offers = 100;
  app.add_option("--offers", offers, "offers timed, one at a time")->check(CLI::Range(1, 1'000'000))->capture_default_str();
  if (const auto status = command_line::parse(app, argc, argv)) return *status;
  bench::startRun();
  if (!bench::enterPrivateNetwork()) return 1;

  platform::IoPool pool(4);
  Stamps stamps;
  const tunnel::DeviceIdentity hostIdentity, phoneIdentity;
  const std::string forwardLine = "forward " + phoneIdentity.deviceID().substr(0, 6) + " ";

  signaling_server::Options serverOptions;
  serverOptions.logEveryEvent = true;  // each offer's forward is timed
  serverOptions.log = [&](const std::string& line) {
    if (line.rfind(forwardLine, 0) == 0) stamps.mark("forward");
  };
  signaling_server::Server server(pool.context().get_executor(), serverOptions);
  const auto url = *platform::Url::parse(server.url());

  const tunnel::PairedDevice phone(phoneIdentity.publicKeys(), "Bench Phone", std::nullopt, platform::Date::now());
  std::mutex statusMutex;
  std::condition_variable statusChanged;
  bool online = false;
  auto host = tunnel::TunnelHost::create(
      {.identity = hostIdentity,
       .signalingURL = url,
       .name = "Bench Mac",
       .includeLoopback = true,
       .platform = "mac",
       .pairedDevices = [&] { return std::vector<tunnel::PairedDevice>{phone}; },
       .onPaired = {},
       .approve = {},
       .checkService = [&](std::optional<std::string>) -> asio::awaitable<std::optional<std::string>> {
         stamps.mark("check");
         co_return std::nullopt;
       },
       .onConnection = {},
       .onStatus =
           [&](const tunnel::TunnelHost::Status& status) {
             std::lock_guard lock(statusMutex);
             online = status == tunnel::TunnelHost::Status::online();
             statusChanged.notify_all();
           }},
      {&pool.context(), {}, {}});
  host->setLog([&](const std::string& line) {
    if (line.rfind("Answering ", 0) == 0) stamps.mark("answering");
  });
  host->start();
  {
    std::unique_lock lock(statusMutex);
    if (!statusChanged.wait_for(lock, std::chrono::seconds(10), [&] { return online; })) {
      std::fprintf(stderr, "the host did not come online\n");
      return 1;
    }
  }

  testing_support::ScriptedController controller(pool, url, phoneIdentity, hostIdentity.publicKeys());
  std::vector<double> total, intake, offer, reply, roundTrip;
  std::size_t candidates = 0;
  for (int i = 0; i < offers + 1; ++i) {
    TunnelMessage sent;
    sent.kind = TunnelMessage::Kind::offer;
    sent.from = phoneIdentity.deviceID();
    sent.to = hostIdentity.deviceID();
    sent.time = platform::wallTime();
    sent.id = platform::randomUUID();
    sent.candidates = std::vector<tunnel::Candidate>{};
    const auto start = Clock::now();
    controller.send(sent);
    const auto answers = controller.waitForReplies(sent.id);
    const auto received = Clock::now();
    if (answers.size() != 1 || answers[0].kind != TunnelMessage::Kind::answer) {
      std::fprintf(stderr, "offer %d was not answered\n", i);
      return 1;
    }
    candidates = answers[0].candidates->size();
    const auto index = static_cast<std::size_t>(i);
    const auto forward = stamps.nth("forward", index);
    const auto check = stamps.nth("check", index);
    const auto answering = stamps.nth("answering", index);
    // The first offer warms up the sockets and the code; it is not counted.
    if (i == 0) continue;
    total.push_back(since(forward, answering));
    intake.push_back(since(forward, check));
    offer.push_back(since(check, answering));
    reply.push_back(since(answering, received));
    roundTrip.push_back(since(start, received));
  }

  std::printf("tunnel host, %d offers one at a time on loopback, automatic approval, %zu candidates per answer\n",
              offers, candidates);
  print("offer's arrival to the answer (host's part)", total);
  print("  intake: forward to the offer's task", intake);
  print("  offer: task to the answer's send", offer);
  print("reply: answer's send to the controller", reply);
  print("controller's round trip, offer to answer", roundTrip);

  // The costly steps on their own.
  TunnelMessage sample;
  sample.kind = TunnelMessage::Kind::answer;
  sample.from = hostIdentity.deviceID();
  sample.to = phoneIdentity.deviceID();
  sample.time = platform::wallTime();
  sample.id = platform::randomUUID();
  sample.candidates = host->endpoint()->hostCandidates();
  sample.service = "screen-sharing";
  const auto body = sample.signedBy(hostIdentity);
  std::printf("alone:\n");
  print("signing an answer", timeEach(offers, [&] { (void)sample.signedBy(hostIdentity); }));
  print("verifying and decoding a message", timeEach(offers, [&] {
          (void)TunnelMessage::verified(body, hostIdentity.publicKeys());
        }));
  print("host candidates", timeEach(offers, [&] { (void)host->endpoint()->hostCandidates(); }));
  const auto endpoint = host->endpoint();
  const std::string udpHost = "127.0.0.1";
  const auto udpPort = server.udpPort();
  print("reflexive query to the server's STUN service", timeEach(offers, [&] {
          testing_support::runAwaitable(pool.context().get_executor(),
                                        endpoint->reflexiveCandidate(udpHost, udpPort, 2));
        }));

  host->stop();
  server.stop();
  pool.stop();
  return 0;
}
