// One side of a reliable stream over a real UDP path, for measuring the stream's goodput on
// the lab path beside TCP. Every datagram is padded to the size of a tunnel data datagram
// (13 header bytes and a 16-byte tag around the segment) but not encrypted: the figure is
// the stream's congestion control on that path, not the cipher.
//   stream_udp_peer receive --port P
//   stream_udp_peer send --to IPv4 --port P --seconds S
// The receiver prints "goodput <Mbit/s> bytes <n> sha256 <hex>", the sender the same digest.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_support.h"
#include "command_line/command_line.h"
#include "platform/clocks.h"
#include "platform/crypto.h"
#include "platform/hex.h"
#include "tunnel/stream/reliable_stream.h"

namespace {

using platform::Bytes;
using tunnel::ReliableStream;

// Drives one ReliableStream from a single thread over one non-blocking UDP socket. Each pass of
// the loop in run() moves application data into or out of the stream, sends what the stream put in
// its outbox, sleeps until its next deadline and then feeds it the datagrams that arrived. What
// receive() and tick() queue therefore leaves during the next pass. Both sides digest the data in
// stream order, so equal digests show that the transfer arrived whole.
constexpr std::size_t kHeader = 13;
constexpr std::size_t kTag = 16;

struct Options {
  bool sending = false;
  std::string to = "127.0.0.1";
  int port = 5301;
  double seconds = 10;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "stream_udp_peer: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int run(const Options& options) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) fail("socket");
  const int buffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(options.port));
  bool knowPeer = options.sending;
  if (options.sending) {
    if (inet_pton(AF_INET, options.to.c_str(), &peer.sin_addr) != 1) fail("address");
  } else {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(options.port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) fail("bind");
  }

  const double start = platform::uptime();
  ReliableStream stream(ReliableStream::endpointConfiguration(), start);
  platform::crypto::Sha256 digest;
  // The length must stay a multiple of 8, because the fill below writes whole 8-byte words: 65536
  // bytes take exactly 8192 of them.
  Bytes chunk(64 * 1024);
  std::uint64_t counter = 0;
  std::size_t bytes = 0;
  double firstByte = 0;
  double endOfStream = 0;
  double quitAt = INFINITY;
  // Serves both directions in turn. A segment plus its 29 framing bytes must fit in it; a
  // 1181-byte segment goes out as 1210 bytes.
  Bytes datagram(2048);

  while (platform::uptime() < quitAt) {
    double now = platform::uptime();
    if (options.sending) {
      if (now - start < options.seconds) {
        while (stream.pendingBytes() < static_cast<std::size_t>(stream.configuration().sendBufferLimit)) {
          // The counter runs on from chunk to chunk and the multiplier is odd, so no word repeats
          // before the 64-bit counter wraps. Data delivered twice or out of order therefore
          // changes the digest.
          for (std::size_t i = 0; i < chunk.size(); i += 8) {
            const auto word = (counter++) * 0x9e3779b97f4a7c15ull;
            std::memcpy(chunk.data() + i, &word, 8);
          }
          digest.update(chunk);
          bytes += chunk.size();
          stream.write(chunk, now);
        }
      } else if (!stream.finQueued()) {
        stream.finish(now);
      } else if (stream.inflightCount() == 0 && stream.pendingBytes() == 0 && quitAt == INFINITY) {
        // Set once, when the FIN is queued and nothing is pending or in flight. Without the
        // INFINITY test above, later passes would keep pushing the end another second away.
        quitAt = now + 1;
      }
    } else {
      while (auto read = stream.read(262144, now)) {
        if (read->empty()) {
          // An empty read can mean no data yet or the end of the stream, and peerFinished() tells
          // them apart. The endOfStream test keeps later passes from moving the end time and the
          // exit.
          if (stream.peerFinished() && endOfStream == 0) {
            endOfStream = now;
            quitAt = now + 2;  // stay to acknowledge a resent FIN
          }
          break;
        }
        if (bytes == 0) firstByte = now;
        digest.update(*read);
        bytes += read->size();
      }
    }
    for (const auto& segment : stream.outbox()) {
      if (!knowPeer) break;
      std::memset(datagram.data(), 0, kHeader);
      std::memcpy(datagram.data() + kHeader, segment.data(), segment.size());
      std::memset(datagram.data() + kHeader + segment.size(), 0, kTag);
      sendto(fd, datagram.data(), kHeader + segment.size() + kTag, 0, reinterpret_cast<sockaddr*>(&peer),
             sizeof peer);
    }
    stream.outbox().clear();
    if (stream.closure()) {
      std::fprintf(stderr, "stream_udp_peer: the stream %s\n",
                   *stream.closure() == ReliableStream::Closure::timedOut ? "timed out" : "was reset");
      return 1;
    }

    const auto deadline = stream.nextDeadline();
    // Hashing and sending take time, so the clock is read again; with the old value the wait would
    // overrun the deadline.
    now = platform::uptime();
    const double wait = std::clamp(deadline.value_or(now + 1) - now, 0.0, 0.1);
    // The 0.1 s cap keeps the value below the 1e9 nanoseconds that tv_nsec must not reach, and
    // lets the loop look at its own time limits even when no deadline is near. A deadline already
    // passed gives 0, and ppoll returns at once.
    const timespec timeout{0, static_cast<long>(wait * 1e9)};
    pollfd descriptor{fd, POLLIN, 0};
    ppoll(&descriptor, 1, &timeout, nullptr);
    now = platform::uptime();
    // Drains the socket until recvfrom fails, normally with EAGAIN, which is why the socket has to
    // be non-blocking.
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const auto received = recvfrom(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                     &length);
      if (received < 0) break;
      if (static_cast<std::size_t>(received) <= kHeader + kTag) continue;
      if (!knowPeer) {
        peer = from;
        knowPeer = true;
      }
      stream.receive(platform::ByteView(datagram.data() + kHeader, static_cast<std::size_t>(received) - kHeader - kTag),
                     now);
    }
    if (const auto due = stream.nextDeadline(); due && now >= *due) stream.tick(now);
  }
  close(fd);
  const auto sum = platform::toHex(digest.finish());
  if (options.sending) {
    std::printf("sent bytes %zu sha256 %s srtt %.1f ms\n", bytes, sum.c_str(), stream.smoothedRTT().value_or(0) * 1e3);
  } else {
    // The reads of one pass share one time, so a transfer read in a single pass gives 0 and prints
    // 0 instead of dividing by it. Otherwise 125000000 bytes in 10 s print as 100.00.
    const double took = endOfStream - firstByte;
    std::printf("goodput %.2f bytes %zu sha256 %s\n", took > 0 ? static_cast<double>(bytes) * 8 / took / 1e6 : 0,
                bytes, sum.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"One side of a reliable stream over a real UDP path, for the stream's goodput beside TCP.",
               "stream_udp_peer"};
  app.require_subcommand(1);
  Options options;
  auto* receive = app.add_subcommand("receive", "counts and digests what arrives, then prints the goodput");
  receive->add_option("--port", options.port, "the UDP port to receive on")->check(CLI::Range(1, 65535))->capture_default_str();
  auto* send = app.add_subcommand("send", "sends for the given seconds");
  send->add_option("--to", options.to, "the receiver's IPv4 address")->check(CLI::ValidIPV4)->capture_default_str();
  send->add_option("--port", options.port, "the receiver's UDP port")->check(CLI::Range(1, 65535))->capture_default_str();
  send->add_option("--seconds", options.seconds, "how long it sends")->check(CLI::Range(0.1, 3600.0))->capture_default_str();
  if (const auto status = command_line::parse(app, argc, argv)) return *status;
  bench::startRun();
  options.sending = send->parsed();
  return run(options);
}
