// The screen server's bitrate adaptation over a real TCP path: the server in one network
// namespace, the system's own client in another, joined by a veth pair whose server side a
// token bucket (tc tbf) limits to 4, 8 and 20 Mbit/s. The synthetic source moves with grain
// (1280x720 at 30 pictures a second unless told otherwise: a rate the encoder keeps up with,
// so that only the link drops pictures), more than any of the limits carries, so the
// adaptation has to find each one. Per limit: the bitrate it settles at beside the limit,
// when it got there, the goodput, and each picture's latency from its send to the request
// that confirms it (the flow controller's own pairing: every request after the first
// confirms the oldest update). Needs root; the namespaces are made and removed here.
//
//   server_adaptation_bench [--seconds N] [--rates 4,8,20] [--size WxH] [--fps N]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "bench/bench_support.h"
#include "command_line/command_line.h"
#include "platform/io_pool.h"
#include "rfb/big_endian.h"
#include "rfb/framebuffer.h"
#include "rfb/rfb_encoding.h"
#include "rfb/rfb_session.h"
#include "rfb/tcp_byte_stream.h"
#include "rfb/video_frame_slot.h"
#include "server/screen_server.h"
#include "support/command.h"
#include "support/network_namespace.h"
#include "synthetic_frame_source.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using platform::Bytes;

// Seconds on the steady clock, so that a change of the system's time can't distort a sample or a
// latency.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The server's stream, watched: when each update was handed to the socket, and which
// request confirmed it.
class TimingStream : public rfb::ByteStream {
 public:
  explicit TimingStream(std::shared_ptr<rfb::ByteStream> inner) : inner_(std::move(inner)) {}

  // The server's input passes through parse before the server gets it, so a request is timed on
  // arrival, ahead of any work the server does for it. parse copies what it needs and the bytes go
  // on unchanged.
  boost::asio::awaitable<Bytes> read(std::size_t maxLength) override {
    Bytes got = co_await inner_->read(maxLength);
    parse(got);
    co_return got;
  }
  boost::asio::awaitable<void> write(Bytes data) override {
    {
      // The lock covers the bookkeeping alone and is gone before the co_await: the coroutine may
      // resume on another pool thread, and a std::mutex must be unlocked by the thread that locked
      // it.
      std::lock_guard lock(mutex_);
      written_ += data.size();
      if (data.size() >= 16 && data[0] == 0) {
        // The first rectangle's encoding lies behind 4 bytes of message header and 8 of position
        // and size, at bytes 12 to 15; hence the minimum of 16 above.
        const bool video = static_cast<std::int32_t>(rfb::u32(data, 12)) == rfb::RFBEncoding::zezudazudoH264;
        // Updates without video are queued too, because each uses up a request; leaving them out
        // would pair later requests with the wrong picture. The time is taken before the inner
        // write, so waiting in the socket counts as latency.
        sent_.push_back({Clock::now(), video});
      }
    }
    co_await inner_->write(std::move(data));
  }
  void close() override { inner_->close(); }
  boost::asio::awaitable<std::optional<Delivery>> delivery() override { return inner_->delivery(); }
  boost::asio::awaitable<void> ended() override { return inner_->ended(); }

  // Counts the bytes of every message, handshake included, when they are handed over and not when
  // the link has carried them.
  std::uint64_t written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  // (when confirmed, latency in seconds) of each video picture.
  std::vector<std::pair<Clock::time_point, double>> latencies() const {
    // Returns a copy made under the lock, since pool threads may still be appending.
    std::lock_guard lock(mutex_);
    return latencies_;
  }

 private:
  struct Sent {
    Clock::time_point at;
    bool video;
  };

  // The client's messages after its 14 bytes of handshake; only its requests matter.
  void parse(const Bytes& bytes) {
    // Held through confirm() as well, which therefore must not lock: the mutex is not recursive.
    std::lock_guard lock(mutex_);
    // A read can end inside a message or bring several. The bytes gather here, the loop takes off
    // whole messages, and a remainder waits for the next read.
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    for (;;) {
      // The handshake may come in pieces too: if 10 bytes arrive first, all are dropped, 4 remain
      // to skip, and the next read loses its first 4.
      if (handshakeLeft_ > 0) {
        const auto skip = std::min(handshakeLeft_, pending_.size());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(skip));
        handshakeLeft_ -= skip;
        if (handshakeLeft_ > 0) return;
      }
      if (pending_.empty()) return;
      // Stays 0 while a message of variable length hasn't yet shown its length field, which below
      // means waiting for more bytes.
      std::size_t length = 0;
      // RFB messages carry no common length field, so each type's size must be known here to find
      // where the next begins. SetEncodings with 3 entries, for instance, takes 4 + 4 * 3 = 16
      // bytes. After an unknown type the stream can't be followed, so the run ends.
      switch (pending_[0]) {
        case 0: length = 20; break;
        case 2: length = pending_.size() >= 4 ? 4 + 4 * rfb::u16(pending_, 2) : 0; break;
        case 3: length = 10; break;
        case 4: length = 8; break;
        case 5: length = 6; break;
        case 6: length = pending_.size() >= 8 ? 8 + rfb::u32(pending_, 4) : 0; break;
        default: std::fprintf(stderr, "unexpected client message %d\n", pending_[0]); std::exit(1);
      }
      if (length == 0 || pending_.size() < length) return;
      if (pending_[0] == 3) confirm();
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
    }
  }
  // Called by parse with mutex_ held. With updates sent at 1.00 s and 1.03 s, a request at 1.05 s
  // gives the first a latency of 0.05 s and leaves the second at the front for the next request.
  void confirm() {
    if (!firstRequestSeen_) {
      firstRequestSeen_ = true;
      return;
    }
    // A request may come while no update is outstanding; it confirms nothing, and popping an empty
    // deque would be undefined.
    if (sent_.empty()) return;
    const auto now = Clock::now();
    if (sent_.front().video) latencies_.emplace_back(now, std::chrono::duration<double>(now - sent_.front().at).count());
    sent_.pop_front();
  }

  std::shared_ptr<rfb::ByteStream> inner_;
  // Guards every field below it: pool threads change them while the measuring thread reads. It is
  // mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::uint64_t written_ = 0;
  std::deque<Sent> sent_;
  Bytes pending_;
  std::size_t handshakeLeft_ = 14;
  bool firstRequestSeen_ = false;
  std::vector<std::pair<Clock::time_point, double>> latencies_;
};

// Nearest rank on a sorted copy, without interpolation: of 40 values, p = 0.95 gives 0.95 * 39 +
// 0.5 = 37.55, so index 37. Of 4 values the median is index 2, the upper of the middle two. No
// values give 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

// One poll of the running server: seconds since the start, the bitrate in bits per second, and the
// bytes written so far.
struct Sample {
  double at;
  std::int64_t bitrate;
  std::uint64_t written;
};

struct Scene {
  int width = 1280;
  int height = 720;
  double rate = 30;
};

// Builds one link, runs a session over it and prints its two lines. Server and client work on the
// pool while this thread only samples. The namespaces are declared first and so are destroyed
// last, after the sockets and the pool.
void measure(int rateMbit, double duration, const Scene& scene) {
  testing_support::NetworkNamespace serverSide("zez-adapt-s");
  testing_support::NetworkNamespace clientSide("zez-adapt-c");
  serverSide.ip({"link", "add", "zs0", "type", "veth", "peer", "name", "zs1", "netns", clientSide.name()});
  serverSide.ip({"addr", "add", "10.91.0.1/24", "dev", "zs0"});
  serverSide.ip({"link", "set", "zs0", "up"});
  clientSide.ip({"addr", "add", "10.91.0.2/24", "dev", "zs1"});
  clientSide.ip({"link", "set", "zs1", "up"});
  // A qdisc shapes only what leaves its device, so the pictures are limited while the client's
  // requests return unhindered. The latency bounds the queue: at 4 Mbit/s, 100 ms is about 50 KB
  // beyond the burst, and what exceeds it is dropped.
  if (testing_support::runCommand({"ip", "netns", "exec", serverSide.name(), "tc", "qdisc", "add", "dev", "zs0", "root",
                                   "tbf", "rate", std::to_string(rateMbit) + "mbit", "burst", "32kb", "latency",
                                   "100ms"}) != 0) {
    std::fprintf(stderr, "tc tbf failed\n");
    std::exit(1);
  }

  platform::IoPool pool(4);
  const tcp::endpoint address(asio::ip::make_address("10.91.0.1"), 5900);
  tcp::acceptor acceptor(pool.context());
  // A socket stays in the network namespace it was opened in, so only opening needs to happen
  // inside; the accept below works from outside. The address must already be on zs0 for the bind.
  serverSide.run([&] {
    acceptor.open(address.protocol());
    acceptor.bind(address);
    acceptor.listen();
  });
  auto clientStrand = pool.makeStrand();
  tcp::socket clientSocket(clientStrand);
  clientSide.run([&] {
    clientSocket.open(tcp::v4());
    clientSocket.connect(address);
    clientSocket.set_option(tcp::no_delay(true));
  });
  auto serverStrand = pool.makeStrand();
  tcp::socket serverSocket(serverStrand);
  // The blocking connect above has already returned by now: the kernel completes the handshake for
  // a listening socket, and the connection waits in its backlog.
  acceptor.accept(serverSocket);
  serverSocket.set_option(tcp::no_delay(true));

  server::SyntheticFrameSource::Options options;
  options.scene = {scene.width, scene.height, true};
  options.rate = scene.rate;
  auto source = std::make_shared<server::SyntheticFrameSource>(options);
  // Kept here as well as given to the server, so that its counters can be read during and after
  // the session.
  auto stream = std::make_shared<TimingStream>(std::make_shared<rfb::TCPByteStream>(serverStrand, std::move(serverSocket)));
  auto screen = std::make_shared<server::ScreenServer>(
      stream, source, nullptr, nullptr, "bench", false,
      platform::uptime, server::EncoderFactory{}, pool.context());
  auto run = asio::co_spawn(pool.context(), screen->run(), asio::use_future);
  auto session = std::make_shared<rfb::RFBSession>(
      std::make_shared<rfb::TCPByteStream>(clientStrand, std::move(clientSocket)),
      std::make_shared<rfb::Framebuffer>(0, 0), rfb::RFBPictureQuality::standard,
      std::make_shared<rfb::VideoFrameSlot>(), false, rfb::VideoStreamOptions{}, pool.context());
  session->start(rfb::RFBCredentials({}, {}, true, std::nullopt));

  const auto start = Clock::now();
  std::vector<Sample> samples;
  // Polls about four times a second. The duration is at least 1 s, so at least one sample exists
  // for front() and back() below.
  while (since(start) < duration) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const auto statistics = asio::co_spawn(pool.context(), screen->statistics(), asio::use_future).get();
    samples.push_back({since(start), statistics.bitrate, stream->written()});
  }
  const auto pictures = asio::co_spawn(pool.context(), screen->statistics(), asio::use_future).get().pictures;
  // Stopping the client ends the connection and with it the server's run, which get() waits for.
  // An error there is only printed, and the figures still follow.
  session->stop();
  try {
    run.get();
  } catch (const std::exception& error) {
    std::printf("  the session ended with: %s\n", error.what());
  }

  // Settled: the median bitrate of the last third; reached once every later sample stays
  // within 20 % of it.
  const double tail = duration / 3;
  std::vector<double> late;
  for (const auto& s : samples)
    if (s.at >= duration - tail) late.push_back(static_cast<double>(s.bitrate));
  const double settled = percentile(late, 0.5);
  // Ends as the time of the last sample outside the band. With 3.6 Mbit/s settled, the band is
  // 2.88 to 4.32; samples outside it at 1.0 s and 4.5 s give 4.5 s.
  double settledAt = samples.front().at;
  for (const auto& s : samples)
    if (std::abs(static_cast<double>(s.bitrate) - settled) > 0.2 * settled) settledAt = s.at;
  const auto& first = *std::find_if(samples.begin(), samples.end(), [&](const Sample& s) { return s.at >= duration - tail; });
  const auto& last = samples.back();
  // Bytes between the first and last sample of the final third, as bits per second: 5,000,000
  // bytes in 10 s are 4 Mbit/s.
  const double goodput = 8.0 * static_cast<double>(last.written - first.written) / (last.at - first.at);
  std::vector<double> latencies;
  for (const auto& [at, latency] : stream->latencies())
    if (std::chrono::duration<double>(at - start).count() >= duration - tail) latencies.push_back(latency);
  // The range of the last third alone: the session's first sample is the starting rate.
  std::int64_t low = first.bitrate, high = low;
  for (const auto& s : samples) {
    if (s.at >= duration - tail) {
      low = std::min(low, s.bitrate);
      high = std::max(high, s.bitrate);
    }
  }
  // The bucket charges for packet headers too, so payload alone can't sustain the full limit.
  const double limit = rateMbit * 1e6;
  std::printf("%3d Mbit/s  settles at %5.2f Mbit/s (%3.0f %% of the link; %.2f-%.2f in the last %.0f s) after %4.1f s; "
              "goodput %5.2f Mbit/s (%3.0f %%); latency p50 %4.0f ms p95 %4.0f ms; %lld of %lld pictures sent\n",
              rateMbit, settled / 1e6, 100 * settled / limit, static_cast<double>(low) / 1e6,
              static_cast<double>(high) / 1e6, tail, settledAt, goodput / 1e6, 100 * goodput / limit,
              percentile(latencies, 0.5) * 1e3, percentile(latencies, 0.95) * 1e3, static_cast<long long>(pictures),
              static_cast<long long>(source->delivered()));
  std::string trace;
  // Starts at a value no real bitrate has, so the first sample is shown; after it only changes
  // are. Samples of 4.00, 4.00 and 3.20 make two entries.
  std::int64_t shown = -1;
  for (const auto& s : samples) {
    if (s.bitrate == shown) continue;
    shown = s.bitrate;
    char entry[48];
    std::snprintf(entry, sizeof entry, " %.1fs:%.2f", s.at, static_cast<double>(s.bitrate) / 1e6);
    trace += entry;
  }
  std::printf("            bitrate trace (s:Mbit/s):%s\n", trace.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The screen server's bitrate adaptation over TCP links that a token bucket limits, between two "
               "network namespaces (as root).",
               "server_adaptation_bench"};
  double duration = 30;
  std::vector<int> rates{4, 8, 20};
  // Serves the option and its help text only; measure reads scene. The default doesn't pass
  // through the validator, so it must agree with Scene's own defaults.
  std::string size = "1280x720";
  Scene scene;
  app.add_option("--seconds", duration, "how long each link runs")->check(CLI::Range(1.0, 3600.0))->capture_default_str();
  app.add_option("--rates", rates, "the links' limits in Mbit/s")
      ->delimiter(',')
      ->check(CLI::Range(1, 10'000))
      ->capture_default_str();
  app.add_option("--size", size, "the pictures' size, WIDTHxHEIGHT")
      ->check(CLI::Validator(
          [&scene](const std::string& text) -> std::string {
            char rest = 0;
            // Writes straight into scene while checking. The trailing %c catches leftovers:
            // "1280x720" converts 2 fields, "1280x720p" converts 3 and is refused.
            const bool read = std::sscanf(text.c_str(), "%dx%d%c", &scene.width, &scene.height, &rest) == 2;
            const auto fits = [](int side) { return side >= 16 && side <= 8192; };
            return read && fits(scene.width) && fits(scene.height) ? "" : "\"" + text + "\" is not WIDTHxHEIGHT";
          },
          "WxH"))
      ->capture_default_str();
  app.add_option("--fps", scene.rate, "pictures a second")->check(CLI::Range(1.0, 240.0))->capture_default_str();
  // Comes before the check for root, so --help and argument errors work for any user.
  if (const auto status = command_line::parse(app, argc, argv)) return *status;

  bench::startRun();
  if (!testing_support::NetworkNamespace::available()) {
    std::fprintf(stderr, "server_adaptation_bench makes network namespaces: run it as root\n");
    return 1;
  }
  std::printf("%dx%d grainy synthetic pictures at %.0f a second, H.264, over TCP limited by tbf "
              "(burst 32 KB, latency 100 ms); %.0f s a link\n",
              scene.width, scene.height, scene.rate, duration);
  // One link after another: each run uses the same namespace names, so the previous one's must be
  // gone first.
  for (const int rate : rates) measure(rate, duration, scene);
  return 0;
}
