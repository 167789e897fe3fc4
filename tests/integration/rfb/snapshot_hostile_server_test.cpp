// rfb-snapshot against a server that attacks it: a flood of large cursors in one update,
// and rectangles whose few megabytes inflate to 16 GiB. The program must stay small and end
// within its time-out, whatever the server keeps sending.

#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/program_paths.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}
void put32(Bytes& out, std::uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xFFFF);
}
Bytes rectangle(unsigned width, unsigned height, std::int32_t encoding) {
  Bytes out;
  put16(out, 0);
  put16(out, 0);
  put16(out, width);
  put16(out, height);
  put32(out, static_cast<std::uint32_t>(encoding));
  return out;
}

// A sync-flushed zlib stream that inflates to `mebibytes` MiB of zeros from about 1 KiB a
// mebibyte: once the window holds zeros, the same bytes repeat.
Bytes bomb(std::size_t mebibytes) {
  z_stream z{};
  deflateInit(&z, 9);
  const Bytes zeros(1 << 20);
  const auto flushOne = [&] {
    Bytes out(zeros.size());
    z.next_in = const_cast<Bytef*>(zeros.data());  // zlib's input is only read
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  Bytes out = flushOne();
  const Bytes again = flushOne();
  for (std::size_t i = 1; i < mebibytes; ++i) out.insert(out.end(), again.begin(), again.end());
  deflateEnd(&z);
  return out;
}

// One client at a time on a loopback port: the RFB 3.8 handshake with security None and a
// 64 × 48 desktop, then `attack` with the connected socket, which may send for as long as
// the client reads.
class HostileServer {
 public:
  explicit HostileServer(std::function<void(int)> attack) : attack_(std::move(attack)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 1) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  int port() const { return port_; }
  // When the client connected: its time-out runs from then.
  std::chrono::steady_clock::time_point accepted() const { return accepted_.load(); }

  static bool sendAll(int socket, const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const auto n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Until the client goes away.
  static void waitForTheEnd(int socket) {
    std::uint8_t sink[4096];
    while (recv(socket, sink, sizeof sink, 0) > 0) {
    }
  }

 private:
  void serve() {
    const int client = accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    accepted_ = std::chrono::steady_clock::now();
    std::uint8_t reply[64];
    const auto receive = [&](std::size_t count) { return recv(client, reply, count, MSG_WAITALL) == static_cast<ssize_t>(count); };
    const std::string greeting = "RFB 003.008\n";
    Bytes init{0, 64, 0, 48, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    put32(init, 1);
    init.push_back('x');
    if (sendAll(client, Bytes(greeting.begin(), greeting.end())) && receive(12) && sendAll(client, Bytes{1, 1}) &&
        receive(1) && sendAll(client, Bytes{0, 0, 0, 0}) && receive(1) && sendAll(client, init))
      attack_(client);
    close(client);
  }

  std::function<void(int)> attack_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<std::chrono::steady_clock::time_point> accepted_{};
  std::thread thread_;
};

struct Run {
  int status = -1;
  std::chrono::steady_clock::time_point ended;
  long peakMebibytes = 0;
  std::string output;
};

Run snapshot(int port, int timeoutSeconds) {
  testing_support::TempDir directory;
  const auto log = directory.file("snapshot.log");
  // Under the address sanitizer, freed blocks wait in a quarantine of 256 MiB before they are
  // reused, which would count as the program's own.
  std::string sanitizer = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  sanitizer += ":quarantine_size_mb=16";
  testing_support::ChildProcess tool({"env", "ASAN_OPTIONS=" + sanitizer, testing_support::besideThisProgram(RFB_SNAPSHOT),
                                      "--timeout", std::to_string(timeoutSeconds), "127.0.0.1", std::to_string(port),
                                      directory.file("out.png")},
                                     log);
  Run run;
  run.status = tool.wait(std::chrono::seconds(timeoutSeconds + 60));
  run.ended = std::chrono::steady_clock::now();
  run.peakMebibytes = tool.peakResidentKilobytes() / 1024;
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  run.output = text.str();
  return run;
}

TEST(SnapshotHostileServer, AFloodOfLargeCursorsKeepsItSmall) {
  Bytes cursor = rectangle(512, 512, -239);
  cursor.resize(cursor.size() + 512 * 512 * 4 + 512 * 64, 0xFF);
  HostileServer server([&](int client) {
    Bytes header{0, 0};
    put16(header, 65535);
    if (!HostileServer::sendAll(client, header)) return;
    for (int i = 0; i < 65535; ++i)
      if (!HostileServer::sendAll(client, cursor)) return;
    HostileServer::waitForTheEnd(client);
  });
  // The update limit ends it, not the time-out, which is only there for a machine so busy
  // that the sanitizer build reads the cursors slowly.
  const auto run = snapshot(server.port(), 60);
  EXPECT_NE(run.status, 0);
  EXPECT_LT(run.peakMebibytes, 256) << run.output;
  EXPECT_NE(run.output.find("Framebuffer update is over 268435456 bytes"), std::string::npos) << run.output;
  std::printf("the snapshot held at most %ld MiB\n", run.peakMebibytes);
}

TEST(SnapshotHostileServer, RectanglesThatInflateTo16GiBEndWithinTheTimeOut) {
  const Bytes payload = bomb(16 * 1024);
  const std::pair<const char*, std::int32_t> encodings[] = {{"zlib", 6}, {"ZRLE", 16}};
  for (const auto& [name, encoding] : encodings) {
    SCOPED_TRACE(name);
    HostileServer server([&, encoding = encoding](int client) {
      Bytes update{0, 0, 0, 1};
      const auto header = rectangle(64, 48, encoding);
      update.insert(update.end(), header.begin(), header.end());
      put32(update, static_cast<std::uint32_t>(payload.size()));
      if (HostileServer::sendAll(client, update) && HostileServer::sendAll(client, payload))
        HostileServer::waitForTheEnd(client);
    });
    constexpr int kTimeout = 3;
    const auto run = snapshot(server.port(), kTimeout);
    EXPECT_NE(run.status, 0);
    // A second more than the time-out for the stop to reach the inflate, and one for the
    // sanitizer build's exit (its leak check) on a busy machine, which the time includes.
    EXPECT_LT(run.ended - server.accepted(), std::chrono::seconds(kTimeout + 2)) << run.output;
    EXPECT_NE(run.output.find("no complete picture within 3 seconds"), std::string::npos) << run.output;
    EXPECT_LT(run.peakMebibytes, 256) << run.output;
    std::printf("%s: the snapshot ended %.2f s after connecting and held at most %ld MiB\n", name,
                std::chrono::duration<double>(run.ended - server.accepted()).count(), run.peakMebibytes);
  }
}

}  // namespace
