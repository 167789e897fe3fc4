// The screen server as a program under hostile and heavy clients: clients that flood their
// sockets take no more than their turn, connections that send nothing cost little and hold
// no place, nor do clients that stop in their handshake for long, the common descriptor
// limit leaves room for a new client, sessions beyond the bound are refused with the
// reason, a client that vanishes without a word has
// its session ended, and an X server that never answers holds up neither the other clients
// nor the program's end.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "integration/server/bare_rfb_client.h"
#include "integration/server/served_screen.h"
#include "platform/bytes.h"
#include "platform/open_files_limit.h"
#include "platform/x11/xcb_connection.h"
#include "rfb/big_endian.h"
#include "rfb/rfb_encoding.h"
#include "rfb/rfb_messages.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/process_usage.h"

namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using testing_support::readExactly;
using testing_support::ServedScreen;
using testing_support::waitUntil;
using testing_support::writeAll;
using Clock = std::chrono::steady_clock;

// A blocking loopback connection to the served screen; reads give up after `readLimit`.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, std::chrono::seconds readLimit = 20s) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    const timeval limit{static_cast<time_t>(readLimit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const { return fd_; }
  std::uint16_t localPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  void send(const Bytes& bytes) const { writeAll(fd_, bytes.data(), bytes.size()); }
  Bytes receive(std::size_t count) const {
    Bytes bytes(count);
    readExactly(fd_, bytes.data(), count);
    return bytes;
  }
  void requestUpdate(bool incremental) const {
    send(rfb::RFBMessages::framebufferUpdateRequest(incremental, 0, 0, 1, 1));
  }
  // A 3.8 client's handshake up to ServerInit: empty when served, else the reason it is
  // given in its SecurityResult.
  std::string handshake() const {
    receive(12);
    send(platform::toBytes("RFB 003.008\n"));
    if (receive(2) != Bytes{1, 1}) return "(other security types)";
    send(Bytes{1});
    if (rfb::u32(receive(4), 0) != 0) return platform::toString(receive(rfb::u32(receive(4), 0)));
    send(Bytes{1});
    receive(rfb::u32(receive(24), 20));
    return {};
  }

 private:
  int fd_;
};

// Counts the video pictures a client is sent, on a thread of its own, until the stream ends.
class PictureCounter {
 public:
  explicit PictureCounter(int fd) : thread_([this, fd] { count(fd); }) {}
  ~PictureCounter() { thread_.join(); }
  int pictures() const { return pictures_; }
  bool waitFor(int pictures, std::chrono::milliseconds limit) const {
    return waitUntil([&] { return pictures_ >= pictures; }, limit);
  }

 private:
  void count(int fd) {
    using namespace rfb::RFBEncoding;
    try {
      for (;;) {
        Bytes type(1);
        readExactly(fd, type.data(), 1);
        if (type[0] != 0) return;  // only updates come from the synthetic scene
        Bytes head(3);
        readExactly(fd, head.data(), 3);
        for (int i = rfb::u16(head, 1); i > 0; --i) {
          Bytes rectangle(12);
          readExactly(fd, rectangle.data(), 12);
          const auto encoding = static_cast<std::int32_t>(rfb::u32(rectangle, 8));
          if (encoding != zezudazudoH264 && encoding != zezudazudoHEVC) continue;  // header-only
          Bytes length(4);
          readExactly(fd, length.data(), 4);
          Bytes body(1 + rfb::u32(length, 0));
          readExactly(fd, body.data(), body.size());
          ++pictures_;
        }
      }
    } catch (const std::exception&) {
      // The connection ended.
    }
  }

  std::atomic<int> pictures_ = 0;
  std::thread thread_;
};

// A client that fills its socket with one message over and over, as fast as the server
// takes them, while it counts the pictures it is sent.
class Flooder {
 public:
  Flooder(std::uint16_t port, const Bytes& message, bool asksForPictures) : client_(port) {
    testing_support::bareHandshake(client_.fd());
    client_.requestUpdate(false);
    while (flood_.size() < 65536) platform::append(flood_, message);
    // A flood of input asks for pictures too, now and then, as a viewer does.
    if (asksForPictures) platform::append(flood_, rfb::RFBMessages::framebufferUpdateRequest(true, 0, 0, 1, 1));
    counter_ = std::make_unique<PictureCounter>(client_.fd());
    writer_ = std::thread([this] {
      try {
        while (!stop_) {
          client_.send(flood_);
          sent_ += flood_.size();
        }
      } catch (const std::exception&) {
      }
    });
  }
  ~Flooder() {
    stop_ = true;
    ::shutdown(client_.fd(), SHUT_RDWR);
    writer_.join();
    counter_.reset();
  }
  std::size_t sent() const { return sent_; }
  const PictureCounter& counter() const { return *counter_; }

 private:
  RawClient client_;
  Bytes flood_;
  std::unique_ptr<PictureCounter> counter_;
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> sent_ = 0;
  std::thread writer_;
};

// Four clients flood with update requests and four with pointer events, while a new client
// connects: the pool's threads are shared out, so the new client is greeted and served at
// once and every flooder still gets its pictures. A loop that never gave its thread back
// left the new client without even its greeting.
TEST(ScreenServerLoad, FloodingClientsLeaveEveryOtherSessionItsTurn) {
  ServedScreen served({"--size", "640x360", "--rate", "30", "--sessions", "16"});
  std::vector<std::unique_ptr<Flooder>> flooders;
  for (int i = 0; i < 4; ++i)
    flooders.push_back(std::make_unique<Flooder>(served.port(), rfb::RFBMessages::framebufferUpdateRequest(true, 0, 0, 1, 1), false));
  Bytes pointer{5, 0};
  rfb::appendU16(pointer, 100);
  rfb::appendU16(pointer, 100);
  for (int i = 0; i < 4; ++i) flooders.push_back(std::make_unique<Flooder>(served.port(), pointer, true));
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& flooder : flooders)
          if (flooder->sent() < (1u << 20)) return false;
        return true;
      },
      20s))
      << "every flooder has sent a MiB";

  const auto connected = Clock::now();
  RawClient fresh(served.port(), 10s);
  ASSERT_NO_THROW(testing_support::bareHandshake(fresh.fd())) << "no greeting and ServerInit within 10 s";
  const auto handshaken = Clock::now();
  fresh.requestUpdate(false);
  PictureCounter freshPictures(fresh.fd());
  EXPECT_TRUE(freshPictures.waitFor(1, 10s));
  const auto pictured = Clock::now();

  std::vector<int> before;
  for (const auto& flooder : flooders) before.push_back(flooder->counter().pictures());
  for (std::size_t i = 0; i < flooders.size(); ++i) {
    SCOPED_TRACE("flooder " + std::to_string(i));
    EXPECT_TRUE(flooders[i]->counter().waitFor(before[i] + 3, 10s)) << flooders[i]->counter().pictures();
  }
  auto ms = [](Clock::duration d) { return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  RecordProperty("handshake_ms", ms(handshaken - connected));
  RecordProperty("first_picture_ms", ms(pictured - connected));
  ::shutdown(fresh.fd(), SHUT_RDWR);
  flooders.clear();
  EXPECT_EQ(served.stop(), 0);

  // The millions of input events show as a few lines and their counts.
  const auto log = served.log();
  EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 1000);
  EXPECT_NE(log.find("not shown in the last 10 s: "), std::string::npos);
  EXPECT_NE(log.find(" pointer"), std::string::npos);
}

// Connections that never send a byte hold no place and no picture source: hundreds of them
// cost a little memory and no processor, and a client beside them is served. Beyond the
// sessions at once a client is told why.
TEST(ScreenServerLoad, SilentConnectionsCostLittleAndClientsBeyondTheBoundAreToldWhy) {
  platform::raiseOpenFilesLimit(4096);
  // Their handshake time is not what is measured here.
  ServedScreen served({"--size", "640x360", "--sessions", "2", "--handshake-timeout", "120"});
  const long before = served.residentKiB();
  constexpr int kSilent = 500;
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(std::make_unique<RawClient>(served.port()));
  // Each is greeted, which is all its session does until the client speaks.
  for (const auto& connection : silent) ASSERT_EQ(platform::toString(connection->receive(12)), "RFB 003.008\n");
  const double cpu = testing_support::cpuShareOver(served.pid(), 1000ms);
  const long grown = served.residentKiB() - before;
  EXPECT_LT(grown, 96 * 1024) << "KiB more with the silent connections";
  EXPECT_LT(cpu, 0.5) << "of a core";
  RecordProperty("silent_KiB", std::to_string(grown));
  RecordProperty("silent_cpu", std::to_string(cpu));

  std::vector<std::unique_ptr<RawClient>> served2;
  std::vector<std::unique_ptr<PictureCounter>> pictures;
  for (int i = 0; i < 2; ++i) {
    served2.push_back(std::make_unique<RawClient>(served.port(), 10s));
    ASSERT_NO_THROW(testing_support::bareHandshake(served2.back()->fd()));
    served2.back()->requestUpdate(false);
    pictures.push_back(std::make_unique<PictureCounter>(served2.back()->fd()));
    EXPECT_TRUE(pictures.back()->waitFor(1, 10s));
  }
  const std::string refusal = "This screen server serves at most 2 sessions at once";
  RawClient beyond(served.port(), 10s);
  EXPECT_EQ(beyond.handshake(), refusal);
  EXPECT_TRUE(served.waitForLog("session " + std::to_string(kSilent + 3) + " failed: " + refusal)) << served.log();

  // A place is free again once its session has ended.
  ::shutdown(served2[0]->fd(), SHUT_RDWR);
  EXPECT_TRUE(served.waitForLog("session " + std::to_string(kSilent + 1) + " ended"));
  RawClient next(served.port(), 10s);
  EXPECT_NO_THROW(testing_support::bareHandshake(next.fd()));
  for (const auto& client : served2) ::shutdown(client->fd(), SHUT_RDWR);
  pictures.clear();
  EXPECT_EQ(served.stop(), 0);
}

// Clients that connect, send the start of a handshake and then nothing, each connecting
// again as soon as the server has closed it; how long the server kept each connection.
// Each sends one of `starts` in turn.
class Greeters {
 public:
  Greeters(std::uint16_t port, int count, std::vector<std::string> starts) : starts_(std::move(starts)) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, port, i] { greet(port, starts_[i % starts_.size()]); });
  }
  ~Greeters() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  std::vector<Clock::duration> kept() const {
    std::lock_guard lock(mutex_);
    return kept_;
  }

 private:
  void greet(std::uint16_t port, const std::string& start) {
    for (;;) {
      try {
        RawClient client(port, 60s);
        const auto opened = Clock::now();
        {
          std::lock_guard lock(mutex_);
          if (stop_) return;
          open_.insert(client.fd());
        }
        client.receive(12);
        client.send(platform::toBytes(start));
        char sink[64];
        while (::recv(client.fd(), sink, sizeof sink, 0) > 0) {
        }
        std::lock_guard lock(mutex_);
        open_.erase(client.fd());
        if (stop_) return;
        kept_.push_back(Clock::now() - opened);
      } catch (const std::exception&) {
        std::lock_guard lock(mutex_);
        if (stop_) return;
      }
    }
  }

  const std::vector<std::string> starts_;
  mutable std::mutex mutex_;
  bool stop_ = false;
  std::set<int> open_;
  std::vector<Clock::duration> kept_;
  std::vector<std::thread> threads_;
};

// Twelve clients that stop in their handshake, each back as soon as it is closed, beside
// the default four places: after a 3.8 version, after a 3.8 security choice, which a 3.8
// client could be refused at, and after a 3.7 or 3.3 version, which an older client could
// be refused right after. They hold none, so a client is served at every try, and each is
// closed once its handshake time is up, a few seconds by default where the stall time-out
// would have kept it half a minute. Scaled down, the deadline passes a dozen times over.
TEST(ScreenServerLoad, GreetersThatStopInTheirHandshakeKeepNoClientOut) {
  const struct {
    const char* name;
    std::vector<std::string> flags;
    std::chrono::milliseconds deadline;
    std::chrono::milliseconds lasting;
  } cases[] = {
      {"a deadline of 0.3 s", {"--handshake-timeout", "0.3"}, 300ms, 4s},
      {"the defaults", {}, 5000ms, 6500ms},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> flags{"--size", "320x240"};
    flags.insert(flags.end(), test.flags.begin(), test.flags.end());
    ServedScreen served(flags);
    Greeters greeters(served.port(), 12,
                      {"RFB 003.008\n", "RFB 003.008\n\x01", "RFB 003.007\n\x01", "RFB 003.003\n"});
    std::this_thread::sleep_for(200ms);
    int tries = 0;
    int refused = 0;
    Clock::duration slowest{};
    const auto began = Clock::now();
    while (Clock::now() - began < test.lasting) {
      ++tries;
      const auto tried = Clock::now();
      try {
        RawClient client(served.port(), 10s);
        const auto refusal = client.handshake();
        if (!refusal.empty()) {
          ++refused;
          ADD_FAILURE() << "try " << tries << ": " << refusal;
        }
      } catch (const std::exception& error) {
        ++refused;
        ADD_FAILURE() << "try " << tries << ": " << error.what();
      }
      slowest = std::max(slowest, Clock::now() - tried);
      std::this_thread::sleep_for(200ms);
    }
    greeters.stop();
    EXPECT_EQ(refused, 0) << "of " << tries;
    EXPECT_LT(slowest, 2s);
    const auto kept = greeters.kept();
    ASSERT_FALSE(kept.empty()) << "no greeter was closed";
    // The server's clock may start before the client's connect returns.
    EXPECT_GE(*std::min_element(kept.begin(), kept.end()), test.deadline * 9 / 10);
    EXPECT_LT(*std::max_element(kept.begin(), kept.end()), test.deadline + 2s);
    EXPECT_NE(served.log().find("failed: The client did not finish its handshake within "), std::string::npos)
        << served.log();
    EXPECT_EQ(served.stop(), 0);
  }
}

// As servers do, the tool takes every descriptor its hard limit allows.
TEST(ScreenServerLoad, TheToolRaisesItsDescriptorLimitToTheHardOne) {
  if (!testing_support::haveProgram("prlimit")) GTEST_SKIP() << "no prlimit";
  if (platform::openFilesLimit() < 2048) platform::raiseOpenFilesLimit(2048);
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < 2048) GTEST_SKIP() << "hard limit " << own.rlim_max;
  ServedScreen served({"--size", "64x64"}, {"prlimit", "--nofile=256:2048", "--"});
  std::ifstream limits("/proc/" + std::to_string(served.pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  EXPECT_NE(line.find("2048                 2048"), std::string::npos) << line;
  EXPECT_EQ(served.stop(), 0);
}

// Started with the common default of 1,024 descriptors, beside 1,100 connections that never
// send a byte, the tool still greets a new client at once and serves it: the connections
// still in their handshake are bounded, the oldest closed first, and an accept that fails
// for want of descriptors is one line, not one a try.
TEST(ScreenServerLoad, UnderTheCommonDescriptorLimitANewClientIsServedBesideSilentConnections) {
  if (!testing_support::haveProgram("prlimit")) GTEST_SKIP() << "no prlimit";
  platform::raiseOpenFilesLimit(4096);
  if (platform::openFilesLimit() < 1200) GTEST_SKIP() << "open-files limit " << platform::openFilesLimit();
  ServedScreen served({"--size", "320x240"}, {"prlimit", "--nofile=1024:1024", "--"});
  constexpr int kSilent = 1100;
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(std::make_unique<RawClient>(served.port()));
  ASSERT_TRUE(served.waitForLog("session " + std::to_string(kSilent) + " from", 30s)) << "all accepted";

  const auto connected = Clock::now();
  RawClient fresh(served.port(), 10s);
  std::string refusal = "(no handshake)";
  EXPECT_NO_THROW(refusal = fresh.handshake());
  EXPECT_EQ(refusal, "");
  const auto handshaken = Clock::now();
  EXPECT_LT(handshaken - connected, 2s);
  const std::uint8_t encodings[] = {2, 0, 0, 1, 0x51, 0x56, 0x48, 0x32};
  writeAll(fresh.fd(), encodings, sizeof encodings);
  fresh.requestUpdate(false);
  PictureCounter pictures(fresh.fd());
  EXPECT_TRUE(pictures.waitFor(1, 10s));
  RecordProperty("handshake_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(handshaken - connected).count()));
  ::shutdown(fresh.fd(), SHUT_RDWR);

  const auto log = served.log();
  std::size_t failedAccepts = 0;
  for (auto at = log.find("accept failed"); at != std::string::npos; at = log.find("accept failed", at + 1))
    ++failedAccepts;
  EXPECT_LE(failedAccepts, 2u) << log.substr(0, 4000);
  EXPECT_NE(log.find("closed: "), std::string::npos);
  silent.clear();
  EXPECT_EQ(served.stop(), 0);
}

// Drops every packet to and from a local port while it lives, as if its peer had vanished.
class DroppedPort {
 public:
  explicit DroppedPort(std::uint16_t port) : port_(std::to_string(port)) {
    for (const char* side : {"--sport", "--dport"})
      if (testing_support::runCommand(rule("-I", side)) != 0) throw std::runtime_error("iptables refused the rule");
  }
  ~DroppedPort() {
    for (const char* side : {"--sport", "--dport"}) testing_support::runCommand(rule("-D", side));
  }

 private:
  std::vector<std::string> rule(const char* verb, const char* side) const {
    return {"iptables", verb, "INPUT", "-i", "lo", "-p", "tcp", side, port_, "-j", "DROP"};
  }
  std::string port_;
};

// A client that vanishes without a FIN or a reset, while its last pictures wait
// unacknowledged and then while nothing is written to it: the stall watch, which sees it
// take nothing more, and keep-alive find it within a few seconds past the stall time-out.
// TCP alone would keep retrying for many minutes.
TEST(ScreenServerLoad, AClientThatVanishesWithoutAWordHasItsSessionEnded) {
  if (::geteuid() != 0 || !testing_support::haveProgram("iptables")) GTEST_SKIP() << "needs root and iptables";
  ServedScreen served({"--size", "320x240", "--pictures", "3", "--stall-timeout", "2"});
  RawClient client(served.port());
  testing_support::bareHandshake(client.fd());
  client.requestUpdate(false);
  ASSERT_EQ(client.receive(1)[0], 0) << "a first update";
  const DroppedPort dropped(client.localPort());
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto log = served.log();
        return log.find("session 1 ended") != std::string::npos || log.find("session 1 failed") != std::string::npos;
      },
      30s))
      << served.log();
  EXPECT_EQ(served.stop(), 0);
}

// An X server that takes connections and never answers: a socket at the abstract address
// xcb tries first for ":N", private to this network namespace. Connections are taken and
// held until close().
class MuteXServer {
 public:
  MuteXServer() {
    for (number_ = 700; number_ < 1000; ++number_) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(number_);
      std::memcpy(address.sun_path + 1, path.data(), path.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd_, 64) == 0) break;
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) throw std::runtime_error("no free X display number");
    acceptor_ = std::thread([this] {
      for (;;) {
        const int taken = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken < 0) return;
        std::lock_guard lock(mutex_);
        taken_.push_back(taken);
      }
    });
  }
  ~MuteXServer() { close(); }

  std::string display() const { return ":" + std::to_string(number_); }
  std::size_t taken() const {
    std::lock_guard lock(mutex_);
    return taken_.size();
  }
  // Ends every connect that waits for an answer.
  void close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    fd_ = -1;
    std::lock_guard lock(mutex_);
    for (const int taken : taken_) ::close(taken);
    taken_.clear();
  }

 private:
  int number_ = 0;
  int fd_ = -1;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> taken_;
};

std::string openFailure(const std::string& display, std::chrono::milliseconds limit) {
  try {
    platform::x11::XcbConnection::open(display, limit);
  } catch (const platform::x11::XcbError& error) {
    return error.what();
  }
  return "(opened)";
}

// The open gives up after its time-out; while that connect still waits, further opens of
// the display fail at once rather than adding a waiting thread each; once the server has
// gone, opens try it anew.
TEST(XOpen, AnXServerThatNeverAnswersFailsTheOpenInTimeAndThenAtOnce) {
  MuteXServer mute;
  const auto display = mute.display();
  EXPECT_EQ(openFailure(display, 300ms), "The X display " + display + " did not answer within 0.3 s");
  EXPECT_EQ(openFailure(display, 300ms), "The X display " + display + " is not answering");
  EXPECT_EQ(mute.taken(), 1u) << "one connect waits";
  mute.close();
  EXPECT_TRUE(waitUntil([&] { return openFailure(display, 300ms) == "Cannot open the X display " + display; }, 10s));
}

// The program opens a session's X connections off the threads that accept clients and
// handle its signals: while a session waits for a mute X server, the next client is greeted
// at once and SIGTERM ends the program, the waiting session failing with the reason.
TEST(ScreenServerLoad, AnXServerThatNeverAnswersHoldsUpNoOtherClientAndNoStop) {
  MuteXServer mute;
  ServedScreen served({"--source", "display", "--display", mute.display()});
  RawClient first(served.port(), 10s);
  first.receive(12);
  first.send(platform::toBytes("RFB 003.008\n"));
  first.receive(2);
  first.send(Bytes{1});
  first.receive(4);
  first.send(Bytes{1});
  ASSERT_TRUE(waitUntil([&] { return mute.taken() >= 1; }, 10s)) << "the session connects to the X server";
  RawClient second(served.port(), 5s);
  EXPECT_EQ(platform::toString(second.receive(12)), "RFB 003.008\n");
  EXPECT_EQ(served.stop(), 0);
  EXPECT_NE(served.log().find("session 1 failed: The X display " + mute.display() + " did not answer within 5 s"),
            std::string::npos)
      << served.log();
}

}  // namespace
