// ZRLE decoding of whole-screen updates recorded from a real server (Xvnc at 1920x1080,
// once showing a desktop-like picture and once noise), in Mpixel/s: our inflate stream and
// ZRLE decoder over the recorded rectangles, beside libvncclient decoding the same
// recording, replayed to it over loopback TCP, in the same run, their repetitions
// interleaved.

#include <benchmark/benchmark.h>
#include <rfb/rfbclient.h>

#include <memory>
#include <optional>

#include "bench/benchmark_main.h"
#include "recording_replay.h"
#include "rfb/encoding/compressed_rectangle.h"
#include "rfb/encoding/inflate_stream.h"
#include "rfb/framebuffer.h"
#include "rfb/pixel_format.h"
#include "support/rfb_recorder.h"
#include "support/video_fixtures.h"
#include "support/vnc_server.h"
#include "support/x_screen.h"

namespace {

// Decodes two recorded ZRLE sessions, each with our decoder and with libvncclient, and reports the
// pixels decoded per second. The first benchmark to ask for a recording starts the VNC server and
// makes both; later ones reuse them. Our side walks the recorded rectangles directly, while
// libvncclient reads the whole server stream from a replay server and counts finished updates to
// know when a pass is over. Both take their pixel count from the same recording, so the rates
// compare.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kUpdates = 30;
constexpr std::int32_t kZRLE = 16;

struct Recordings {
  testing_support::RfbRecording desktop;
  testing_support::RfbRecording noise;
};

// The function's static makes the recordings once, on first use. The server and the temporary
// directory are gone when the lambda returns; what remains is the recorded data.
const Recordings& recordings() {
  static const Recordings made = [] {
    testing_support::TemporaryDirectory directory;
    testing_support::VncServer server(testing_support::VncServer::Kind::xvnc, std::nullopt, kWidth, kHeight);
    Recordings r;
    {
      const testing_support::ShownPicture shown(server.display(), testing_support::makeTestPicture(kWidth, kHeight),
                                                directory.path());
      // Parks the pointer on the last pixel, 1919, 1079, where it covers as little of the picture
      // as it can. It is not moved again before the noise is recorded.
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

// Counts the ZRLE rectangles alone, the same ones our loop decodes. Thirty whole-screen updates
// give 30 * 1920 * 1080 = 62,208,000 pixels.
double pixelsOf(const testing_support::RfbRecording& recording) {
  double pixels = 0;
  for (const auto& update : recording.updates)
    for (const auto& r : update)
      if (r.encoding == kZRLE) pixels += static_cast<double>(r.width) * r.height;
  return pixels;
}

void megapixels(benchmark::State& state, const testing_support::RfbRecording& recording) {
  // The counter takes the pixels of one pass; the library multiplies by the iterations and divides
  // by the time. At 62.2 Mpixel, a pass of 0.1 s shows as 622 Mpixel/s.
  state.counters["Mpixel/s"] =
      benchmark::Counter(pixelsOf(recording) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["compressed MB"] = static_cast<double>(recording.serverStream.size()) / 1e6;
}

void ours(benchmark::State& state, const testing_support::RfbRecording* (*pick)()) {
  const auto& recording = *pick();
  rfb::Framebuffer fb(recording.width, recording.height);
  for (auto _ : state) {
    // ZRLE keeps one zlib stream for a whole connection, so each pass starts a new one and feeds
    // it the rectangles in recorded order. Carrying the stream over to the next pass, or leaving
    // out a rectangle, would break the inflating of what follows.
    rfb::InflateStream stream;
    for (const auto& update : recording.updates)
      for (const auto& r : update)
        if (r.encoding == kZRLE)
          rfb::decodeZRLERectangle(stream, r.body, r.x, r.y, r.width, r.height, rfb::PixelFormat::preferred, fb);
  }
  megapixels(state, recording);
}

// Global because the callback gets just the client. HandleRFBServerMessage calls it on the
// benchmark's own thread, so a plain int is enough.
int updatesSeen = 0;
void countUpdate(rfbClient*) { ++updatesSeen; }

void libvncclient(benchmark::State& state, const testing_support::RfbRecording* (*pick)()) {
  const auto& recording = *pick();
  bench_support::ReplayServer server(recording.serverStream);
  for (auto _ : state) {
    // Each pass needs a new connection, since the recording is replayed from its start. Connecting
    // and cleaning up are inside the timed loop.
    rfbClient* client = bench_support::connectLibvncclient(server.port());
    if (client == nullptr) {
      state.SkipWithError("libvncclient could not connect");
      break;
    }
    client->FinishedFrameBufferUpdate = countUpdate;
    updatesSeen = 0;
    while (updatesSeen < static_cast<int>(recording.updates.size())) {
      // Waits up to 5 s, given in microseconds; zero is a timeout and a negative result an error.
      // Messages other than updates are handled without moving the count. The break leaves the
      // inner loop alone, so the client is still cleaned up.
      if (WaitForMessage(client, 5'000'000) <= 0 || !HandleRFBServerMessage(client)) {
        state.SkipWithError("libvncclient stopped early");
        break;
      }
    }
    rfbClientCleanup(client);
  }
  megapixels(state, recording);
}

// These are handed to the benchmarks as function pointers. Registration runs before main, and
// passing the recordings themselves would start the VNC server there, even for a run that selects
// no benchmark.
const testing_support::RfbRecording* desktop() { return &recordings().desktop; }
const testing_support::RfbRecording* noise() { return &recordings().noise; }

// Real time is used because libvncclient also waits on the socket for the replayed data, which CPU
// time would miss. The first desktop is the case's name, the second the function that picks the
// recording.
BENCHMARK_CAPTURE(ours, desktop, desktop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(4)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(libvncclient, desktop, desktop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(4)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(ours, noise, noise)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(4)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(libvncclient, noise, noise)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(4)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) { return bench::runBenchmarks(argc, argv); }
