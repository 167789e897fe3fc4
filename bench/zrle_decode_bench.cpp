// ZRLE decoding of whole-screen updates recorded from a real server (Xvnc at 1920x1080,
// once showing a desktop-like picture and once noise), in Mpixel/s: our inflate stream and
// ZRLE decoder over the recorded rectangles, beside libvncclient decoding the same
// recording, replayed to it over loopback TCP, in the same run.

#include <benchmark/benchmark.h>
#include <rfb/rfbclient.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "rfb/encoding/compressed_rectangle.h"
#include "rfb/encoding/inflate_stream.h"
#include "rfb/framebuffer.h"
#include "rfb/pixel_format.h"
#include "support/rfb_recorder.h"
#include "support/video_fixtures.h"
#include "support/vnc_server.h"
#include "support/x_screen.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kUpdates = 30;
constexpr std::int32_t kZRLE = 16;

struct Recordings {
  testing_support::RfbRecording desktop;
  testing_support::RfbRecording noise;
};

const Recordings& recordings() {
  static const Recordings made = [] {
    testing_support::TemporaryDirectory directory;
    testing_support::VncServer server(testing_support::VncServer::Kind::xvnc, std::nullopt, kWidth, kHeight);
    Recordings r;
    {
      const testing_support::ShownPicture shown(server.display(), testing_support::makeTestPicture(kWidth, kHeight),
                                                directory.path());
      testing_support::movePointer(server.display(), kWidth - 1, kHeight - 1);
      r.desktop = testing_support::recordRfbSession(server.port(), {kZRLE}, kUpdates);
    }
    const testing_support::ShownPicture shown(server.display(), testing_support::makeNoisePicture(kWidth, kHeight),
                                              directory.path());
    r.noise = testing_support::recordRfbSession(server.port(), {kZRLE}, kUpdates);
    return r;
  }();
  return made;
}

double pixelsOf(const testing_support::RfbRecording& recording) {
  double pixels = 0;
  for (const auto& update : recording.updates)
    for (const auto& r : update)
      if (r.encoding == kZRLE) pixels += static_cast<double>(r.width) * r.height;
  return pixels;
}

void megapixels(benchmark::State& state, const testing_support::RfbRecording& recording) {
  state.counters["Mpixel/s"] =
      benchmark::Counter(pixelsOf(recording) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["compressed MB"] = static_cast<double>(recording.serverStream.size()) / 1e6;
}

void ours(benchmark::State& state, const testing_support::RfbRecording* (*pick)()) {
  const auto& recording = *pick();
  rfb::Framebuffer fb(recording.width, recording.height);
  for (auto _ : state) {
    rfb::InflateStream stream;
    for (const auto& update : recording.updates)
      for (const auto& r : update)
        if (r.encoding == kZRLE)
          rfb::decodeZRLERectangle(stream, r.body, r.x, r.y, r.width, r.height, rfb::PixelFormat::preferred, fb);
  }
  megapixels(state, recording);
}

// Sends the recorded server stream to the one client that connects, and drains what the
// client sends until it hangs up.
class ReplayServer {
 public:
  explicit ReplayServer(const platform::Bytes& stream) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("replay server failed");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, &stream] {
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::thread drain([client] {
        char sink[65536];
        while (recv(client, sink, sizeof sink, 0) > 0) {
        }
      });
      for (std::size_t sent = 0; sent < stream.size();) {
        const ssize_t n = send(client, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      drain.join();
      close(client);
    });
  }
  ~ReplayServer() {
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

int updatesSeen = 0;
void countUpdate(rfbClient*) { ++updatesSeen; }
void quiet(const char*, ...) {}

void libvncclient(benchmark::State& state, const testing_support::RfbRecording* (*pick)()) {
  const auto& recording = *pick();
  rfbClientLog = quiet;
  rfbClientErr = quiet;
  for (auto _ : state) {
    ReplayServer server(recording.serverStream);
    // 32 bits, depth 24, channels at 16/8/0: the format the recording was made in.
    rfbClient* client = rfbGetClient(8, 3, 4);
    client->format.redShift = 16;
    client->format.greenShift = 8;
    client->format.blueShift = 0;
    client->appData.encodingsString = "zrle";
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = server.port();
    client->FinishedFrameBufferUpdate = countUpdate;
    updatesSeen = 0;
    if (!rfbInitClient(client, nullptr, nullptr)) {
      state.SkipWithError("libvncclient could not connect");
      break;
    }
    while (updatesSeen < static_cast<int>(recording.updates.size())) {
      if (WaitForMessage(client, 5'000'000) <= 0 || !HandleRFBServerMessage(client)) {
        state.SkipWithError("libvncclient stopped early");
        break;
      }
    }
    rfbClientCleanup(client);
  }
  megapixels(state, recording);
}

const testing_support::RfbRecording* desktop() { return &recordings().desktop; }
const testing_support::RfbRecording* noise() { return &recordings().noise; }

BENCHMARK_CAPTURE(ours, desktop, desktop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(libvncclient, desktop, desktop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(ours, noise, noise)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(libvncclient, noise, noise)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
