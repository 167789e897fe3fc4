// tunnel-peer: one side of a tunnel between two processes, with keys and candidates
// exchanged through files instead of signaling. Standard input goes through the
// connection to the other side's standard output.
//
//   tunnel-peer answer --me FILE --peer FILE [--port N] [--loopback] [--timeout S]
//                      [--stun HOST:PORT] [--punch S]
//   tunnel-peer dial   --me FILE --peer FILE [--port N] [--loopback] [--timeout S]
//                      [--stun HOST:PORT] [--relay HOST:PORT]
//   tunnel-peer nat    --stun HOST:PORT
//
// Each side writes its public keys and candidates to --me and waits for the other side's
// file at --peer. With --stun, each side first asks that STUN server for its reflexive
// candidate (2 s allowed) and adds it. "answer" authorises exactly the key it finds there,
// punches towards the candidates found there for --punch seconds (default 12, as the Mac
// does; with the file's "relay" ticket, if any, kept open too) and serves the first
// connection; "dial" dials the candidates it finds there and reports how long that took.
// With --relay, "dial" opens a new session on that relay, writes its ticket to --me as the
// signaling server would hand it to both sides, and dials through it too.
// "nat" prints the reflexive candidate and the NAT check of three fresh ports. The
// endpoints' log lines and a closing summary go to standard error.
//
// Ending: the dialing side ends its stream when its input ends; the answering side ends
// its own once its input has ended and it has read the dialing side's end. So the
// dialing side's input may be of any length, and the answering side's output reaches the
// dialing side when it has been sent within 5 s after the dialing side's input ended (an
// orderly close keeps a session 5 s, longer only while what it sent is unacknowledged).

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_line/command_line.h"
#include "platform/io_pool.h"
#include "platform/random.h"
#include "tunnel/candidate.h"
#include "tunnel/device_identity.h"
#include "tunnel/peer_keys.h"
#include "tunnel/relay_ticket.h"
#include "tunnel/tunnel_connection.h"
#include "tunnel/tunnel_endpoint.h"
#include "tunnel/tunnel_error.h"

namespace {

using Clock = std::chrono::steady_clock;
using tunnel::Candidate;
using tunnel::PeerKeys;
using tunnel::TunnelConnection;
using tunnel::TunnelEndpoint;

struct Options {
  std::string role;
  std::string me;
  std::string peer;
  std::uint16_t port = 0;
  bool loopback = false;
  double timeout = 30;
  std::optional<std::pair<std::string, std::uint16_t>> stun;
  double punch = 12;
  std::optional<std::pair<std::string, std::uint16_t>> relay;
};

// "host:port", "a.b.c.d:port" or "[v6]:port".
std::optional<std::pair<std::string, std::uint16_t>> hostAndPort(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  try {
    port = std::stoi(text.substr(colon + 1));
  } catch (const std::logic_error&) {
    return std::nullopt;
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return std::pair{host, static_cast<std::uint16_t>(port)};
}

// Reads HOST:PORT into `target` as the option's value is parsed.
CLI::Option* addHostAndPort(CLI::App& app, const std::string& name,
                            std::optional<std::pair<std::string, std::uint16_t>>& target, const std::string& help) {
  const auto read = [&target](const CLI::results_t& values) {
    target = hostAndPort(values.front());
    return target.has_value();
  };
  return app.add_option(name, read, help)->type_name("HOST:PORT")->expected(1);
}

// The exit status when the program ends here: after --help or --version, or a wrong argument.
std::optional<int> parse(int argc, char** argv, Options& options) {
  CLI::App app{"Two tunnel endpoints that find each other through files: \"answer\" waits for the dialing\n"
               "side, \"dial\" connects to it, and both copy standard input to the peer and the peer's bytes to\n"
               "standard output; \"nat\" reports the addresses a STUN server sees.",
               "tunnel-peer"};
  command_line::addVersion(app, "tunnel-peer");
  app.add_option("role", options.role, "answer, dial or nat")
      ->required()
      ->check(CLI::IsMember({"answer", "dial", "nat"}));
  app.add_option("--me", options.me, "the file this side writes its keys and candidates to");
  app.add_option("--peer", options.peer, "the file the other side writes");
  app.add_option("--port", options.port, "the endpoint's UDP port; 0: any free port")->capture_default_str();
  app.add_flag("--loopback", options.loopback, "lists loopback among the host candidates");
  app.add_option("--timeout", options.timeout, "seconds to wait for the peer")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  addHostAndPort(app, "--stun", options.stun, "a STUN server to ask for the reflexive candidate");
  app.add_option("--punch", options.punch, "seconds the answering side punches")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  addHostAndPort(app, "--relay", options.relay, "a relay on which the dialing side opens a session");
  if (const auto status = command_line::parse(app, argc, argv)) return status;
  if (options.relay && options.role != "dial") {
    return command_line::usageError("--relay is for dial; the answering side reads the ticket");
  }
  if (options.role == "nat") {
    if (!options.stun) return command_line::usageError("nat needs --stun");
  } else if (options.me.empty() || options.peer.empty()) {
    return command_line::usageError("--me and --peer are required");
  }
  return std::nullopt;
}

void log(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cerr << line << std::endl;
}

// Written whole under a temporary name and renamed, so that the other side never reads
// half a file.
void publish(const std::string& path, const PeerKeys& keys, const std::vector<Candidate>& candidates,
             const std::optional<tunnel::RelayTicket>& relay = std::nullopt) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["keys"] = keys;
  json["candidates"] = candidates;
  if (relay) json["relay"] = *relay;
  const std::string temporary = path + ".partial";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << json.dump() << "\n";
    if (!out) throw std::runtime_error("cannot write " + temporary);
  }
  std::filesystem::rename(temporary, path);
}

struct PeerFile {
  PeerKeys keys;
  std::vector<Candidate> candidates;
  std::optional<tunnel::RelayTicket> relay;
};

PeerFile waitForPeer(const std::string& path, Clock::time_point deadline) {
  while (!std::filesystem::exists(path)) {
    if (Clock::now() > deadline) throw std::runtime_error("no peer file at " + path + " in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  try {
    const auto json = nlohmann::json::parse(text.str());
    PeerFile file;
    file.keys = tunnel::json_fields::member(json, "keys").get<PeerKeys>();
    file.candidates = tunnel::json_fields::member(json, "candidates").get<std::vector<Candidate>>();
    if (json.contains("relay")) file.relay = json["relay"].get<tunnel::RelayTicket>();
    if (!file.keys.isWellFormed()) throw std::runtime_error("the keys are not 32 bytes each");
    return file;
  } catch (const std::exception& error) {
    throw std::runtime_error("cannot read " + path + ": " + error.what());
  }
}

template <typename T>
T await(platform::IoPool& pool, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(pool.context(), std::move(work), boost::asio::use_future).get();
}

// The host candidates, and the reflexive one when a STUN server is given and answers.
std::vector<Candidate> gather(platform::IoPool& pool, TunnelEndpoint& endpoint, const Options& options) {
  auto candidates = endpoint.hostCandidates();
  if (!options.stun) return candidates;
  try {
    candidates.push_back(await(pool, endpoint.reflexiveCandidate(options.stun->first, options.stun->second, 2.0)));
  } catch (const tunnel::TunnelError& error) {
    log("tunnel-peer: no reflexive candidate: " + error.description());
  }
  return candidates;
}

// Pipes standard input into the connection and the connection into standard output.
class Pipe {
 public:
  Pipe(platform::IoPool& pool, std::shared_ptr<TunnelConnection> connection, bool closesFirst)
      : pool_(pool), connection_(std::move(connection)), closesFirst_(closesFirst) {}

  // Returns the process's exit status.
  int run() {
    std::thread input([this] { sendInput(); });
    const bool received = receiveOutput();
    input.join();
    if (const auto statistics = lastStatistics_) {
      std::ostringstream line;
      line << "tunnel-peer: sent " << sent_ << " bytes, received " << received_ << " bytes, route "
           << tunnel::rawValue(statistics->route);
      if (statistics->roundTripTime) line << ", round trip " << *statistics->roundTripTime * 1000 << " ms";
      log(line.str());
    }
    if (!closesFirst_) waitForRemoval();
    return received && inputOK_ ? 0 : 1;
  }

 private:
  void sendInput() {
    std::vector<std::uint8_t> buffer(256 * 1024);
    try {
      for (;;) {
        const ssize_t count = ::read(0, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        await(pool_, connection_->write(platform::Bytes(buffer.begin(), buffer.begin() + count)));
        sent_ += static_cast<std::uint64_t>(count);
      }
    } catch (const tunnel::TunnelError& error) {
      log("tunnel-peer: sending failed: " + error.description());
      inputOK_ = false;
      return;
    }
    recordStatistics();
    if (!closesFirst_) {
      std::unique_lock lock(mutex_);
      peerEnded_.wait(lock, [this] { return peerHasEnded_; });
    }
    connection_->close();
  }

  bool receiveOutput() {
    bool ok = true;
    try {
      for (;;) {
        const auto bytes = await(pool_, connection_->read(262144));
        if (bytes.empty()) break;
        received_ += bytes.size();
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) throw std::runtime_error("stdout");
      }
      std::fflush(stdout);
      recordStatistics();
    } catch (const tunnel::TunnelError& error) {
      log("tunnel-peer: receiving failed: " + error.description());
      ok = false;
    } catch (const std::runtime_error&) {
      log("tunnel-peer: cannot write standard output");
      ok = false;
    }
    {
      std::lock_guard lock(mutex_);
      peerHasEnded_ = true;
    }
    peerEnded_.notify_all();
    return ok;
  }

  void recordStatistics() {
    if (auto statistics = await(pool_, connection_->statistics())) lastStatistics_ = statistics;
  }

  // The orderly close keeps the session until what was sent last got through (at least
  // 5 s, at most until the stream gives up); leaving earlier would take it away.
  void waitForRemoval() {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline && await(pool_, connection_->statistics())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  platform::IoPool& pool_;
  std::shared_ptr<TunnelConnection> connection_;
  const bool closesFirst_;
  std::atomic<std::uint64_t> sent_{0};
  std::uint64_t received_ = 0;
  std::atomic<bool> inputOK_{true};
  std::optional<tunnel::TunnelStatistics> lastStatistics_;
  std::mutex mutex_;
  std::condition_variable peerEnded_;
  bool peerHasEnded_ = false;
};

int answer(const Options& options, platform::IoPool& pool) {
  const tunnel::DeviceIdentity identity;
  std::mutex mutex;
  std::condition_variable arrived;
  std::shared_ptr<TunnelConnection> connection;
  std::optional<platform::Bytes> authorised;
  auto endpoint = TunnelEndpoint::create(
      identity, options.port, options.loopback,
      [&](platform::ByteView key) {
        std::lock_guard lock(mutex);
        return authorised && std::equal(key.begin(), key.end(), authorised->begin(), authorised->end());
      },
      [&](std::shared_ptr<TunnelConnection> accepted) {
        std::lock_guard lock(mutex);
        if (connection) {
          accepted->cancel();  // one connection per run
          return;
        }
        connection = std::move(accepted);
        arrived.notify_all();
      },
      pool.context());
  endpoint->setLog(log);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.timeout));
  publish(options.me, identity.publicKeys(), gather(pool, *endpoint, options));
  const auto peer = waitForPeer(options.peer, deadline);
  {
    std::unique_lock lock(mutex);
    authorised = peer.keys.agreement;
    lock.unlock();
    endpoint->punch(peer.candidates, peer.relay, options.punch, peer.keys.agreement);
    lock.lock();
    if (!arrived.wait_until(lock, deadline, [&] { return connection != nullptr; })) {
      lock.unlock();
      log("tunnel-peer: no connection in time");
      endpoint->close();
      return 1;
    }
  }
  const int status = Pipe(pool, connection, false).run();
  connection.reset();
  endpoint->close();
  return status;
}

int dial(const Options& options, platform::IoPool& pool) {
  const tunnel::DeviceIdentity identity;
  auto endpoint = TunnelEndpoint::create(identity, options.port, options.loopback, {}, {}, pool.context());
  endpoint->setClosesWhenIdle(true);
  endpoint->setLog(log);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.timeout));
  std::optional<tunnel::RelayTicket> relay;
  if (options.relay) {
    relay = tunnel::RelayTicket(options.relay->first, options.relay->second,
                                platform::randomBytes(tunnel::RelayTicket::kSessionSize));
  }
  publish(options.me, identity.publicKeys(), gather(pool, *endpoint, options), relay);
  const auto peer = waitForPeer(options.peer, deadline);
  const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
  std::shared_ptr<TunnelConnection> connection;
  const auto dialed = Clock::now();
  try {
    connection = await(pool, endpoint->connect(peer.keys, peer.candidates, relay, std::max(left, 0.0)));
  } catch (const tunnel::TunnelError& error) {
    log("tunnel-peer: " + error.description());
    endpoint->close();
    return 1;
  }
  {
    std::ostringstream line;
    line << "tunnel-peer: connected in " << std::fixed << std::setprecision(3)
         << std::chrono::duration<double>(Clock::now() - dialed).count() << " s";
    if (const auto statistics = await(pool, connection->statistics())) line << ", route " << tunnel::rawValue(statistics->route);
    log(line.str());
  }
  const int status = Pipe(pool, connection, true).run();
  connection.reset();
  endpoint->close();
  return status;
}

}  // namespace

// The reflexive candidate and the NAT check, each on its own line.
int nat(const Options& options, platform::IoPool& pool) {
  const tunnel::DeviceIdentity identity;
  auto endpoint = TunnelEndpoint::create(identity, options.port, false, {}, {}, pool.context());
  const auto& [host, port] = *options.stun;
  int status = 0;
  try {
    const auto candidate = await(pool, endpoint->reflexiveCandidate(host, port, 2.0));
    std::cout << candidate.description() << std::endl;
  } catch (const tunnel::TunnelError& error) {
    std::cout << "reflexive: " << error.description() << std::endl;
    status = 1;
  }
  std::cout << "NAT check, 3 new ports: " << await(pool, endpoint->describeNAT(host, port)) << std::endl;
  endpoint->close();
  return status;
}

int main(int argc, char** argv) {
  Options options;
  if (const auto status = parse(argc, argv, options)) return *status;
  platform::IoPool pool(2);
  int status = 1;
  try {
    status = options.role == "answer" ? answer(options, pool) : options.role == "dial" ? dial(options, pool) : nat(options, pool);
  } catch (const std::exception& error) {
    log(std::string("tunnel-peer: ") + error.what());
  }
  pool.stop();
  return status;
}
