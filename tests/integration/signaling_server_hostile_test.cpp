// The signaling server program against clients that do it harm on purpose: a relay
// wrapper that points the relay at itself, a forged relay side, a device that registers
// codes without end, idle connections that use up the server's descriptors, an addressee
// that never reads, and a flood of forwards for the log. Each case runs the real program
// on loopback and measures what it costs the server (processor time from /proc) or what a
// well-behaved client still gets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/base64.h"
#include "platform/io_pool.h"
#include "platform/random.h"
#include "platform/url.h"
#include "platform/websocket.h"
#include "support/async.h"
#include "support/child_process.h"
#include "support/process_usage.h"
#include "support/program_paths.h"
#include "support/temp_dir.h"
#include "support/udp_peer.h"
#include "tunnel/device_identity.h"
#include "tunnel/signaling/pairing_invitation.h"
#include "tunnel/signaling/signaling_client.h"
#include "tunnel/socket_address.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ChildProcess;
using testing_support::readFile;
using testing_support::cpuShareOver;
using testing_support::residentKiB;
using testing_support::runAwaitable;
using testing_support::UdpPeer;
using testing_support::waitUntil;


// A UDP datagram from any IPv4 address and port of our choosing, as an attacker on the
// path would forge it.
void sendForged(const std::string& sourceIP, std::uint16_t sourcePort, std::uint16_t port, platform::ByteView payload) {
  const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  ASSERT_GE(raw, 0) << "a raw socket needs root";
  platform::Bytes packet(sizeof(iphdr) + sizeof(udphdr));
  platform::append(packet, payload);
  auto* ip = reinterpret_cast<iphdr*>(packet.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(static_cast<std::uint16_t>(packet.size()));
  inet_pton(AF_INET, sourceIP.c_str(), &ip->saddr);
  inet_pton(AF_INET, "127.0.0.1", &ip->daddr);
  auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
  udp->source = htons(sourcePort);
  udp->dest = htons(port);
  udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
  udp->check = 0;  // none, as IPv4 allows
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ip->daddr;
  const auto sent = sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  close(raw);
  ASSERT_EQ(sent, static_cast<ssize_t>(packet.size()));
}

platform::Bytes wrapper(const platform::Bytes& session, std::uint8_t role, std::string_view payload) {
  platform::Bytes datagram{0xF0};
  platform::append(datagram, session);
  datagram.push_back(role);
  platform::append(datagram, platform::toBytes(payload));
  return datagram;
}

platform::Bytes bindingRequest() {
  platform::Bytes request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  platform::append(request, platform::randomBytes(12));
  return request;
}

// A device logged in over a plain WebSocket, reading only when told to.
class Device {
 public:
  Device(platform::IoPool& pool, const std::string& url) : executor_(pool.context().get_executor()) {
    socket_ = runAwaitable(executor_, platform::connectWebSocket(executor_, url), 10s);
    runAwaitable(executor_, logIn(), 10s);
  }
  ~Device() { socket_->close(platform::websocket_close::normal); }

  std::string id() const { return identity_.deviceID(); }
  const tunnel::DeviceIdentity& identity() const { return identity_; }

  void send(const json& frame) {
    runAwaitable(executor_, socket_->send(platform::WebSocketMessage{frame.dump(), false}), 10s);
  }
  json receive(std::chrono::milliseconds limit = 5s) {
    return json::parse(runAwaitable(executor_, socket_->receive(), limit).data);
  }
  // A "send" whose body the server passes on as it stands.
  void sendTo(const std::string& to, const std::string& filler) {
    send({{"type", "send"}, {"to", to}, {"ref", "r"}, {"body", {{"payload", filler}, {"signature", "s"}}}});
  }

 private:
  boost::asio::awaitable<void> logIn() {
    const auto challenge = json::parse((co_await socket_->receive()).data);
    platform::Bytes login = platform::toBytes(tunnel::SignalingClient::loginContext);
    platform::append(login, *platform::base64URLDecode(challenge.at("nonce").get<std::string>()));
    // Built field by field: braced initializers inside a coroutine trip GCC 12.
    json hello;
    hello["type"] = "hello";
    hello["device"] = identity_.deviceID();
    hello["signing"] = platform::base64URLEncode(identity_.publicKeys().signing);
    hello["agreement"] = platform::base64URLEncode(identity_.publicKeys().agreement);
    hello["signature"] = platform::base64URLEncode(identity_.sign(login));
    platform::WebSocketMessage frame;
    frame.data = hello.dump();
    co_await socket_->send(std::move(frame));
    const auto welcome = json::parse((co_await socket_->receive()).data);
    if (welcome.at("type") != "welcome") throw std::runtime_error("not welcomed: " + welcome.dump());
  }

  boost::asio::any_io_executor executor_;
  tunnel::DeviceIdentity identity_;
  std::shared_ptr<platform::WebSocket> socket_;
};

class HostileClients : public ::testing::Test {
 protected:
  // `prefix` goes before the program, for a shell that sets limits first.
  void start(const std::string& prefix = {}) {
    const auto info = dir_.file("server.info");
    server_ = std::make_unique<ChildProcess>(
        // A sanitizer build holds freed memory back for a while, which would count as growth.
        std::vector<std::string>{"sh", "-c",
                                 prefix + "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0\"; exec '" +
                                     testing_support::besideThisProgram(ZEZ_SIGNALING_SERVER) + "' --info-file '" +
                                     info + "'"},
        dir_.file("server.log"));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(info); }, 10s)) << log();
    std::istringstream lines(readFile(info));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("url=", 0) == 0) url_ = line.substr(4);
      // ws://127.0.0.1:PORT/zezudazudo/signal
      if (line.rfind("url=", 0) == 0) wsPort_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
      if (line.rfind("udpPort=", 0) == 0) udpPort_ = static_cast<std::uint16_t>(std::stoi(line.substr(8)));
    }
  }
  void TearDown() override {
    if (!server_) return;
    server_->stop();
    if (HasFailure()) std::cerr << "---- the server's log\n" << log();
  }
  pid_t pid() const { return server_->pid(); }
  std::string log() const { return readFile(dir_.file("server.log")); }
  tunnel::SocketAddress udpAddress() const { return *tunnel::SocketAddress::parse("127.0.0.1", udpPort_); }

  platform::Bytes relaySession(Device& device) {
    device.send({{"type", "relay"}, {"ref", "t"}});
    const auto ticket = device.receive();
    return *platform::base64URLDecode(ticket.at("session").get<std::string>());
  }

  // The STUN service still answers, and quickly.
  void expectStunAnswers() {
    UdpPeer probe;
    probe.send(bindingRequest(), udpAddress());
    EXPECT_TRUE(probe.receive(1s)) << "no STUN answer";
  }

  testing_support::TempDir dir_;
  platform::IoPool pool_{2};
  std::unique_ptr<ChildProcess> server_;
  std::string url_;
  std::uint16_t udpPort_ = 0;
  std::uint16_t wsPort_ = 0;
};

TEST_F(HostileClients, ARelayWrapperNamingTheServerItselfCostsNothing) {
  start();
  Device device(pool_, url_);
  const auto session = relaySession(device);
  // The server's own address as the first role, then a wrapper for the second: the relay
  // would pass it to itself, learn itself as the second role too, and go round for ever.
  sendForged("127.0.0.1", udpPort_, udpPort_, wrapper(session, 0, "forged"));
  UdpPeer attacker;
  attacker.send(wrapper(session, 1, "go round"), udpAddress());
  const double share = cpuShareOver(pid(), 5s);
  std::cout << "server CPU after the wrapper: " << share << " of a core\n";
  EXPECT_LT(share, 0.05);
  expectStunAnswers();
}

// The forged datagram comes while the session is busy, or in the pause of an idle tunnel,
// which sends a keepalive when it has sent nothing for 5 s.
class ForgedRelaySide : public HostileClients, public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(ForgedRelaySide, DoesNotTurnASessionTowardsAThirdAddress) {
  start();
  Device device(pool_, url_);
  const auto session = relaySession(device);
  UdpPeer first, second;
  first.send(wrapper(session, 0, "hello"), udpAddress());
  second.send(wrapper(session, 1, "hello"), udpAddress());
  ASSERT_TRUE(first.receive(1s)) << "the relay does not relay";
  std::this_thread::sleep_for(GetParam());

  // The first role's datagram, forged from an address of the attacker's choosing.
  const int third = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.3", &bound.sin_addr);
  ASSERT_EQ(bind(third, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
  socklen_t length = sizeof(bound);
  getsockname(third, reinterpret_cast<sockaddr*>(&bound), &length);
  sendForged("127.0.0.3", ntohs(bound.sin_port), udpPort_, wrapper(session, 0, "moved"));

  second.send(wrapper(session, 1, "data"), udpAddress());
  const auto arrived = first.receive(1s);
  ASSERT_TRUE(arrived) << "the first role no longer gets its data";
  EXPECT_EQ(arrived->bytes, wrapper(session, 1, "data"));
  timeval wait{0, 500'000};
  setsockopt(third, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  std::uint8_t buffer[2048];
  EXPECT_LT(recv(third, buffer, sizeof(buffer), 0), 0) << "the third address received the session's data";
  close(third);
}

INSTANTIATE_TEST_SUITE_P(HostileClients, ForgedRelaySide, ::testing::Values(0ms, 5300ms),
                         [](const auto& tested) { return tested.param == 0ms ? "Busy" : "AtAKeepalivePause"; });

// What the hold on a side's address must leave working: a side whose NAT gave it a new
// mapping is followed once its old address has been silent long enough.
TEST_F(HostileClients, ARelaySideThatMovedIsFollowedOnceItsOldAddressFellSilent) {
  start();
  Device device(pool_, url_);
  const auto session = relaySession(device);
  UdpPeer first, second, moved;
  first.send(wrapper(session, 0, "hello"), udpAddress());
  second.send(wrapper(session, 1, "hello"), udpAddress());
  ASSERT_TRUE(first.receive(1s)) << "the relay does not relay";
  std::this_thread::sleep_for(10500ms);
  moved.send(wrapper(session, 0, "moved"), udpAddress());
  const auto atSecond = second.receive(1s);
  ASSERT_TRUE(atSecond) << "the moved side's datagram was dropped";
  EXPECT_EQ(atSecond->bytes, wrapper(session, 0, "moved"));
  second.send(wrapper(session, 1, "data"), udpAddress());
  EXPECT_TRUE(moved.receive(1s)) << "the session's data does not follow the moved side";
  EXPECT_FALSE(first.receive(300ms)) << "the old address still gets the session's data";
}

TEST_F(HostileClients, ADeviceHoldsAFewCodesWhateverItRegisters) {
  start();
  Device device(pool_, url_);
  const auto url = *platform::Url::parse(url_);
  const auto link = [&](const std::string& name) {
    return tunnel::PairingInvitation(device.identity().publicKeys(), platform::randomBytes(16), url, name, "mac")
        .link()
        .text();
  };
  const auto registerLinks = [&](const std::vector<std::string>& links) {
    std::vector<std::string> codes;
    for (const auto& text : links) device.send({{"type", "pair-register"}, {"invitation", text}, {"ref", "p"}});
    for (std::size_t i = 0; i < links.size(); ++i) codes.push_back(device.receive().value("code", ""));
    return codes;
  };
  Device seeker(pool_, url_);
  // Lookups are limited too: this test makes fewer than one connection's share.
  const auto found = [&](const std::string& code) {
    seeker.send({{"type", "pair-lookup"}, {"code", code}, {"ref", "l"}});
    return seeker.receive().contains("invitation");
  };

  // One live code per link: registering it again replaces the first.
  const auto same = link("Mac");
  const auto twice = registerLinks({same, same});
  EXPECT_FALSE(found(twice[0]));
  EXPECT_TRUE(found(twice[1]));

  // Links of a kilobyte, so that codes piling up would show in the memory.
  const std::string name(1000, 'n');
  constexpr int kRegistrations = 10000;
  constexpr int kBatch = 500;  // so that neither side's buffers decide the pace
  std::vector<std::string> codes;
  std::size_t settled = 0;
  for (int sent = 0; sent < kRegistrations; sent += kBatch) {
    std::vector<std::string> links;
    for (int i = 0; i < kBatch; ++i) links.push_back(link(name));
    for (auto& code : registerLinks(links)) codes.push_back(std::move(code));
    if (sent == 0) settled = residentKiB(pid());
  }
  ASSERT_EQ(std::count(codes.begin(), codes.end(), ""), 0) << "a link within the limit got no code";
  // 9,500 more links of a kilobyte would hold some 20 MiB.
  EXPECT_LT(residentKiB(pid()), settled + 4 * 1024) << "the server grew with the codes it was asked for";
  // The device's four newest codes live; the fifth newest, and everything older, went.
  for (int newest = 1; newest <= 4; ++newest) EXPECT_TRUE(found(codes[codes.size() - newest])) << newest;
  EXPECT_FALSE(found(codes[codes.size() - 5]));
  EXPECT_FALSE(found(codes.front()));

  // Links as large as a frame allows, none of them a real invitation's size.
  const auto before = residentKiB(pid());
  const std::string longName(60000, 'n');
  bool anyCode = false;
  for (int sent = 0; sent < 300; sent += 50) {
    for (int i = 0; i < 50; ++i) device.send({{"type", "pair-register"}, {"invitation", link(longName)}, {"ref", "p"}});
    for (int i = 0; i < 50; ++i) anyCode = device.receive().contains("code") || anyCode;
  }
  EXPECT_FALSE(anyCode) << "a 60 KB link got a code";
  EXPECT_LT(residentKiB(pid()), before + 8 * 1024) << "300 large links grew the server by MiBs";
}

// Idle connections that hold a descriptor each: opened and silent (the listener's slow
// opens), past the WebSocket handshake but never logged in, and refused for a bad hello but
// never answering the server's close (the server's unfinished logins).
enum class Idle { neverOpening, neverLoggingIn, refusedLogin };

std::string nameOf(Idle kind) {
  switch (kind) {
    case Idle::neverOpening: return "NeverOpening";
    case Idle::neverLoggingIn: return "NeverLoggingIn";
    case Idle::refusedLogin: return "RefusedLogin";
  }
  return "";
}
void PrintTo(Idle kind, std::ostream* out) { *out << nameOf(kind); }

class DescriptorExhaustion : public HostileClients, public ::testing::WithParamInterface<Idle> {
 protected:
  int openIdle(Idle kind) const {
    const int connection = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(wsPort_);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(connect(connection, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    // Written now, waiting in the backlog until accepted, then taken in at once.
    std::string opening;
    if (kind != Idle::neverOpening) {
      opening =
          "GET /zezudazudo/signal HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    }
    // A masked text frame "{}" with a zero mask, which is no hello.
    if (kind == Idle::refusedLogin) opening += std::string("\x81\x82\0\0\0\0{}", 8);
    EXPECT_EQ(::send(connection, opening.data(), opening.size(), 0), static_cast<ssize_t>(opening.size()));
    return connection;
  }
};

TEST_P(DescriptorExhaustion, IdleConnectionsGiveWayToALogin) {
  // The undefined-behaviour sanitizer probes memory through a pipe when it checks a dynamic
  // type; with no descriptor left that probe fails and it reports objects that are fine. Where
  // it cannot read the object at all, the suppression does not match, so such a report must
  // not end the server either.
  std::ofstream(dir_.file("ubsan.supp")) << "vptr_check:*\n";
  start("ulimit -n 64; export UBSAN_OPTIONS=\"${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=" + dir_.file("ubsan.supp") +
        ":halt_on_error=0\"; ");
  // Devices that logged in before the shortage keep their connections through it.
  Device first(pool_, url_), second(pool_, url_);
  std::vector<int> idle;
  for (int i = 0; i < 120; ++i) idle.push_back(openIdle(GetParam()));
  std::this_thread::sleep_for(500ms);
  // Pausing while descriptors are short costs nothing. An idle connection past its handshake
  // has cost the server that handshake and a challenge, which a hundred of them make show
  // (more so in a sanitizer build), but far from the core that an accept loop retrying at
  // once takes.
  const double share = cpuShareOver(pid(), 3s);
  std::cout << "server CPU while descriptors are short: " << share << " of a core\n";
  EXPECT_LT(share, GetParam() == Idle::neverOpening ? 0.10 : 0.50) << "the accept loop spins";

  // Connections that have not logged in are the first to go.
  auto started = std::chrono::steady_clock::now();
  EXPECT_NO_THROW({ Device late(pool_, url_); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  first.sendTo(second.id(), "still here");
  EXPECT_EQ(second.receive().at("body").at("payload"), "still here");

  for (const int connection : idle) close(connection);
  started = std::chrono::steady_clock::now();
  EXPECT_NO_THROW({ Device after(pool_, url_); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

INSTANTIATE_TEST_SUITE_P(HostileClients, DescriptorExhaustion,
                         ::testing::Values(Idle::neverOpening, Idle::neverLoggingIn, Idle::refusedLogin),
                         [](const auto& tested) { return nameOf(tested.param); });

TEST_F(HostileClients, AnAddresseeThatNeverReadsHoldsUpNobody) {
  start();
  Device sender(pool_, url_), sluggard(pool_, url_), reader(pool_, url_);
  const std::string filler(60000, 'x');
  // Far more than the sockets between the server and the sluggard hold.
  for (int i = 0; i < 300; ++i) sender.sendTo(sluggard.id(), filler);
  sender.sendTo(reader.id(), "for the reader");
  const auto message = reader.receive(10s);
  EXPECT_EQ(message.at("from"), sender.id());
  EXPECT_EQ(message.at("body").at("payload"), "for the reader");
}

TEST_F(HostileClients, AnAddresseeThatNeverReadsIsClosedOnceTooMuchWaitsForIt) {
  start();
  Device sluggard(pool_, url_);
  std::vector<std::unique_ptr<Device>> senders;
  for (int i = 0; i < 6; ++i) senders.push_back(std::make_unique<Device>(pool_, url_));
  const std::string filler(60000, 'x');
  // Each sender alone stays within what one sender may have waiting; together they pass
  // what may wait for one addressee, and more than the sockets on the way hold.
  for (int i = 0; i < 100; ++i) {
    for (auto& sender : senders) sender->sendTo(sluggard.id(), filler);
  }
  // The line the server writes once the connection has gone from its table.
  const auto closed = waitUntil([&] { return log().find("\nclosed " + sluggard.id() + "\n") != std::string::npos; }, 10s);
  ASSERT_TRUE(closed) << "the server keeps queuing for an addressee that never reads";
  senders.front()->sendTo(sluggard.id(), "anyone there?");
  EXPECT_EQ(senders.front()->receive().value("code", ""), "offline");
}

TEST_F(HostileClients, TheLogSummarisesRepeatedEvents) {
  start();
  Device sender(pool_, url_), reader(pool_, url_);
  constexpr int kMessages = 5000;
  for (int i = 0; i < kMessages; ++i) sender.sendTo(reader.id(), "m");
  for (int i = 0; i < kMessages; ++i) reader.receive();
  // Envelopes of types nobody knows, each new and long.
  for (int i = 0; i < 2000; ++i) sender.send({{"type", std::to_string(i) + std::string(1000, 't')}});
  // A frame the server answers, so that all the above has been read.
  sender.sendTo("nobody", "m");
  EXPECT_EQ(sender.receive().value("code", ""), "offline");
  const auto text = log();
  std::size_t forwardLines = 0;
  for (std::size_t at = text.find("forward "); at != std::string::npos; at = text.find("forward ", at + 1)) ++forwardLines;
  EXPECT_GE(forwardLines, 1u) << "the log no longer says who talked to whom";
  EXPECT_LT(forwardLines, 10u);
  EXPECT_NE(text.find("ignored "), std::string::npos);
  EXPECT_LT(text.size(), 8u * 1024) << "2,000 made-up types took up the log";
}

}  // namespace
