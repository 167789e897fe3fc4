// screen-server: the screen server on a loopback TCP port, for tests, benchmarks and
// trying viewers by hand. Every connection is a session of its own, with a frame source
// of its own, and is served without authentication, as the screen server is inside the
// tunnel, so only loopback addresses are taken.
//
//   screen-server --listen 127.0.0.1:PORT [--source synthetic] [--size WxH] [--rate N]
//                 [--pictures N] [--grainy] [--name NAME] [--stall-timeout SECONDS]
//                 [--handshake-timeout SECONDS] [--sessions N]
//   screen-server --listen 127.0.0.1:PORT --source display [--display :N]
//
// Port 0 takes a free port. Standard output gets one line per event: "listening ADDRESS:PORT"
// first, then each session's start, its bitrate changes and its end; input events get a
// line for the first of each in ten seconds, and one line counts the rest. A client beyond
// the sessions served at once is told why and sent away; connections still in their
// handshake hold no place, and the oldest of them makes room when there are too many, or
// when the descriptors run out. SIGINT and SIGTERM end the sessions and the program, with
// status 1 when a session has not ended 6 s later (its X server does not answer).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <CLI/CLI.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "event_log/event_log.h"
#include "frame_source_factory.h"
#include "logging_input_sink.h"
#include "platform/clocks.h"
#include "platform/io_pool.h"
#include "platform/open_files_limit.h"
#include "rfb/tcp_byte_stream.h"
#include "server/deferred_desktop.h"
#include "server/desktop/x11_desktop.h"
#include "server/screen_server.h"
#include "server/session_places.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << line << std::endl;
}

// How long the sessions have to end once a signal asked them to: more than a display's
// open takes to give up on an X server that never answers (5 s), so that such a session
// still ends in order.
constexpr std::chrono::seconds kStopGrace{6};

struct Endpoint {
  asio::ip::address address;
  std::uint16_t port = 0;
};

// "127.0.0.1:5900", "[::1]:5900"; nothing for text that is not an address and a port.
std::optional<Endpoint> parseEndpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code error;
  const auto address = asio::ip::make_address(host, error);
  if (error) return std::nullopt;
  const std::string portText = text.substr(colon + 1);
  if (portText.find_first_not_of("0123456789") != std::string::npos || portText.size() > 5) return std::nullopt;
  const int port = std::stoi(portText);
  if (port > 65535) return std::nullopt;
  return Endpoint{address, static_cast<std::uint16_t>(port)};
}

std::string listenProblem(const std::string& text) {
  const auto endpoint = parseEndpoint(text);
  if (!endpoint) return "\"" + text + "\" is not ADDRESS:PORT (such as 127.0.0.1:5900)";
  if (!endpoint->address.is_loopback()) {
    return "screen-server serves without authentication, so it listens on loopback addresses only; " +
           endpoint->address.to_string() + " is not one";
  }
  return {};
}

// A client that vanishes without a word (its machine gone, a cable pulled) is found by TCP
// keep-alive while nothing is under way, within about the stall time-out and a few seconds
// more. While data waits for it, the stall watch finds it from what it acknowledges, as it
// finds a client that stops reading: the kernel's user time-out would count a slow reader's
// shut window as a peer that vanished, and drop the connection without a word.
void keepAlive(tcp::socket& socket, std::chrono::milliseconds stallTimeout) {
  const auto within = stallTimeout + std::chrono::seconds(5);
  const int seconds = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(within).count());
  const int idle = std::max(1, seconds / 3);
  const int interval = std::max(1, seconds / 6);
  const int probes = std::max(1, (seconds - idle) / interval);
  const int on = 1;
  const int fd = socket.native_handle();
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

bool outOfDescriptors(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == boost::system::errc::too_many_files_open_in_system ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory;
}

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    return thrown.what();
  } catch (...) {
    return "an unknown failure";
  }
}

// The sessions being served, on the listener's strand, so that a signal can end them.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // `desktop`: the X display whose input and cursor, pointer and clipboard the sessions
  // drive and watch; none: input is only logged.
  Listener(platform::IoPool& pool, tcp::acceptor acceptor, server::SourceMaker makeSource,
           server::SourceSettings settings, std::string name, std::optional<std::string> desktop,
           std::chrono::milliseconds stallTimeout, std::chrono::milliseconds handshakeTimeout, int sessions,
           std::size_t handshakes)
      : pool_(pool),
        strand_(asio::make_strand(pool.context())),
        acceptor_(std::move(acceptor)),
        makeSource_(std::move(makeSource)),
        settings_(settings),
        name_(std::move(name)),
        desktop_(std::move(desktop)),
        stallTimeout_(stallTimeout),
        handshakeTimeout_(handshakeTimeout),
        places_(std::make_shared<server::SessionPlaces>(sessions)),
        refusal_("This screen server serves at most " + std::to_string(sessions) +
                 (sessions == 1 ? " session" : " sessions") + " at once"),
        handshakeBound_(handshakes),
        flushTimer_(strand_) {}

  platform::Strand strand() const { return strand_; }
  std::future<void> ended() { return ended_.get_future(); }

  asio::awaitable<void> accept() {
    // The loop resumes once more after stop() closed the acceptor, when main may already
    // have let go of the listener.
    const auto self = shared_from_this();
    for (;;) {
      auto sessionStrand = pool_.makeStrand();
      boost::system::error_code error;
      tcp::socket socket(sessionStrand);
      co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
      if (stopping_) break;
      if (error) {
        // Out of descriptors, say: the oldest connection still in its handshake makes room for
        // the next client, and trying again at once would only spin. A burst of failures is
        // one line and a count.
        events_->event("accept", error.message(), "accept failed: " + error.message());
        const bool madeRoom = outOfDescriptors(error) && closeOldestHandshake(kOutOfDescriptors);
        asio::steady_timer pause(strand_, madeRoom ? std::chrono::milliseconds(10) : std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
        continue;
      }
      socket.set_option(tcp::no_delay(true), error);
      keepAlive(socket, stallTimeout_);
      const int number = ++sessionCount_;
      std::ostringstream peer;
      peer << socket.remote_endpoint(error);
      say("session " + std::to_string(number) + " from " + peer.str());
      auto stream = std::make_shared<rfb::TCPByteStream>(sessionStrand, std::move(socket));
      if (handshaking_.size() >= handshakeBound_) closeOldestHandshake(tooManyHandshakes());
      streams_[number] = stream;
      handshaking_.insert(number);
      asio::co_spawn(strand_, serve(number, std::move(stream)), asio::detached);
    }
    accepting_ = false;
    finishIfIdle();
  }

  // Input events' lines, and every ten seconds the count of those not shown.
  asio::awaitable<void> logEvents() {
    const auto self = shared_from_this();
    while (!stopping_) {
      flushTimer_.expires_after(platform::seconds(event_log::EventLog::kWindow));
      boost::system::error_code cancelled;
      co_await flushTimer_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
      events_->flush(platform::uptime());
    }
  }

  void stop() {
    say("stopping");
    stopping_ = true;
    flushTimer_.cancel();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& [number, stream] : streams_) {
      if (auto live = stream.lock()) live->close();
    }
    finishIfIdle();
  }

 private:
  static constexpr std::string_view kOutOfDescriptors =
      "the descriptors ran out, and it was the oldest connection in its handshake";
  std::string tooManyHandshakes() const {
    return std::to_string(handshakeBound_) + " connections were in their handshake, and it was the oldest";
  }

  // Gives the descriptor and the memory of the oldest connection that holds no place to the
  // next client; false when there is none.
  bool closeOldestHandshake(std::string_view why) {
    if (handshaking_.empty()) return false;
    const int oldest = *handshaking_.begin();
    handshaking_.erase(handshaking_.begin());
    closedBecause_[oldest] = why;
    if (const auto found = streams_.find(oldest); found != streams_.end()) {
      if (auto live = found->second.lock()) live->close();
    }
    return true;
  }

  // A place among the sessions at once, then the desktop, once the client's handshake is
  // through.
  static asio::awaitable<server::ScreenServer::Admission> admit(std::shared_ptr<server::SessionPlaces> places,
                                                               std::string refusal,
                                                               std::shared_ptr<server::DeferredDesktop> desktop,
                                                               std::optional<std::string> display,
                                                               std::function<void()> placed) {
    auto place = places->take();
    if (!place) co_return server::ScreenServer::Admission{nullptr, std::move(refusal)};
    placed();
    if (display) {
      // Named locals: GCC 12 destroys some temporaries of a co_await expression twice.
      auto open = [display = *display] { return std::shared_ptr<server::X11Desktop>(server::X11Desktop::open(display)); };
      auto opening = desktop->open(std::move(open));
      co_await std::move(opening);
    }
    co_return server::ScreenServer::Admission{std::move(place), {}};
  }

  asio::awaitable<void> serve(int number, std::shared_ptr<rfb::TCPByteStream> stream) {
    const auto self = shared_from_this();
    const std::string prefix = "session " + std::to_string(number) + " ";
    auto log = [prefix](const std::string& line) { say(prefix + line); };
    // An input event's line is shown the first time in a window; its repeats are counted.
    auto logInput = [prefix, events = events_](const std::string& line) {
      events->event(prefix + line.substr(0, line.find(' ')), line, prefix + line);
    };
    auto desktop = desktop_ ? std::make_shared<server::DeferredDesktop>() : nullptr;
    auto input = std::make_shared<server::LoggingInputSink>(logInput, desktop);
    auto screen = std::make_shared<server::ScreenServer>(stream, makeSource_(settings_), input, desktop, name_, true,
                                                         platform::uptime, server::EncoderFactory{}, pool_.context());
    screen->setStallTimeout(stallTimeout_);
    screen->setHandshakeTimeout(handshakeTimeout_);
    // From its place on the session is bounded by the places, no longer by the handshakes.
    auto placed = [weak = weak_from_this(), number] {
      if (const auto listener = weak.lock()) {
        asio::post(listener->strand_, [listener, number] { listener->handshaking_.erase(number); });
      }
    };
    screen->setAdmission(
        [places = places_, refusal = refusal_, desktop, display = desktop_, placed] {
          return admit(places, refusal, desktop, display, placed);
        },
        [places = places_, refusal = refusal_] { return places->available() ? std::string() : refusal; });
    auto watch = watchBitrate(screen, log);
    asio::co_spawn(strand_, std::move(watch), asio::detached);
    std::exception_ptr failure;
    try {
      co_await screen->run();
    } catch (...) {
      failure = std::current_exception();
    }
    const auto statistics = co_await screen->statistics();
    handshaking_.erase(number);
    const auto closed = closedBecause_.extract(number);
    std::ostringstream line;
    if (failure) {
      line << "failed: " << describe(failure) << ";";
    } else if (closed) {
      line << "closed: " << closed.mapped() << ";";
    } else {
      line << "ended: " << whyEnded(*stream) << ";";
    }
    line << " pictures " << statistics.pictures
         << " keyframes " << statistics.keyframes << " bitrate " << statistics.bitrate;
    // What this session's input left uncounted is counted before its end.
    events_->flush(platform::uptime() + event_log::EventLog::kWindow);
    log(line.str());
    // Off the listener's strand, which must stay free to answer a signal: the desktop's end
    // waits for the X server.
    if (desktop) co_await desktop->close();
    streams_.erase(number);
    finishIfIdle();
  }

  // A session without a failure ended through its connection: the client's end, a reset, or
  // the kernel giving up on a client that no longer answers.
  std::string whyEnded(const rfb::TCPByteStream& stream) const {
    if (auto failure = stream.failure(); !failure.empty()) return failure;
    return stopping_ ? "the screen server stopped" : "the client closed the connection";
  }

  // A line whenever the adaptation moved the bitrate. It changes at most once a second, so
  // a look every half second misses none, and hundreds of idle sessions cost nothing.
  asio::awaitable<void> watchBitrate(std::shared_ptr<server::ScreenServer> screen,
                                     std::function<void(const std::string&)> log) {
    const auto self = shared_from_this();
    std::weak_ptr<server::ScreenServer> weak = screen;
    screen.reset();
    std::int64_t reported = server::FlowController::startingBitrate;
    asio::steady_timer timer(strand_);
    for (;;) {
      timer.expires_after(std::chrono::milliseconds(500));
      co_await timer.async_wait(asio::use_awaitable);
      auto live = weak.lock();
      if (!live) break;
      const auto statistics = co_await live->statistics();
      if (statistics.bitrate != reported) {
        reported = statistics.bitrate;
        log("bitrate " + std::to_string(reported) + " after " + std::to_string(statistics.pictures) + " pictures");
      }
    }
  }

  // The program may end once nothing runs on the listener any more: no session, and the
  // accept loop past its last resumption.
  void finishIfIdle() {
    if (stopping_ && !accepting_ && streams_.empty() && !finished_) {
      finished_ = true;
      ended_.set_value();
    }
  }

  platform::IoPool& pool_;
  platform::Strand strand_;
  tcp::acceptor acceptor_;
  const server::SourceMaker makeSource_;
  const server::SourceSettings settings_;
  const std::string name_;
  const std::optional<std::string> desktop_;
  const std::chrono::milliseconds stallTimeout_;
  const std::chrono::milliseconds handshakeTimeout_;
  const std::shared_ptr<server::SessionPlaces> places_;
  const std::string refusal_;
  // Connections that hold no place, by number (the oldest first), at most this many.
  const std::size_t handshakeBound_;
  std::set<int> handshaking_;
  // Those closed to make room, with why.
  std::map<int, std::string> closedBecause_;
  const std::shared_ptr<event_log::EventLog> events_ = std::make_shared<event_log::EventLog>(say);
  asio::steady_timer flushTimer_;
  std::map<int, std::weak_ptr<rfb::TCPByteStream>> streams_;
  int sessionCount_ = 0;
  bool stopping_ = false;
  bool accepting_ = true;
  bool finished_ = false;
  std::promise<void> ended_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Serves the screen to RFB clients on a loopback TCP port, each connection a session of its own,\n"
               "without authentication.",
               "screen-server"};
  std::string listen;
  std::string source = "synthetic";
  std::string size = "1920x1080";
  server::SourceSettings settings;
  std::string name = "screen-server";
  app.add_option("--listen", listen, "ADDRESS:PORT to listen on; a loopback address, port 0 for any free port")
      ->required()
      ->check(CLI::Validator(listenProblem, "ADDRESS:PORT"));
  app.add_option("--source", source, "where the pictures come from")
      ->check(CLI::IsMember(server::frameSourceNames()))
      ->capture_default_str();
  app.add_option("--size", size, "synthetic pictures' size, WIDTHxHEIGHT")
      ->check(CLI::Validator(
          [](const std::string& text) -> std::string {
            int width = 0, height = 0;
            char separator = 0, rest = 0;
            if (std::sscanf(text.c_str(), "%d%c%d%c", &width, &separator, &height, &rest) != 3 || separator != 'x' ||
                width < 16 || height < 16 || width > 8192 || height > 8192) {
              return "\"" + text + "\" is not a size from 16x16 to 8192x8192";
            }
            return {};
          },
          "WxH"))
      ->capture_default_str();
  app.add_option("--rate", settings.rate, "synthetic pictures a second until the client asks for a frame rate")
      ->check(CLI::Range(0.1, 10000.0))
      ->capture_default_str();
  app.add_option("--pictures", settings.pictureLimit, "synthetic pictures before the scene falls still; 0: never")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--grainy", settings.grainy, "synthetic pictures with grain that changes every picture");
  app.add_option("--display", settings.display, "the X display the display source serves; $DISPLAY by default");
  app.add_option("--name", name, "the desktop name sent to clients")->capture_default_str();
  double stallSeconds = std::chrono::duration<double>(server::ScreenServer::kDefaultStallTimeout).count();
  app.add_option("--stall-timeout", stallSeconds,
                 "seconds a client may leave a message half sent, or the server's writes unread; one that "
                 "cannot be reached ends 5 s later")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  double handshakeSeconds = std::chrono::duration<double>(server::ScreenServer::kDefaultHandshakeTimeout).count();
  app.add_option("--handshake-timeout", handshakeSeconds,
                 "seconds a client has for its part of the handshake")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  int sessions = 4;
  app.add_option("--sessions", sessions, "sessions served at once; a client beyond them is told why and sent away")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  app.set_version_flag("--version", std::string("screen-server ") + ZEZ_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == 0 ? 0 : 2;
  }
  std::sscanf(size.c_str(), "%dx%d", &settings.size.width, &settings.size.height);
  settings.log = [](const std::string& line) { say("capture: " + line); };
  if (source == "display" && settings.display.empty() && !std::getenv("DISPLAY")) {
    std::cerr << "screen-server: the display source needs --display or DISPLAY\n";
    return 2;
  }

  // As servers do: the desktop session's soft limit (often 1,024) is no measure of the
  // clients a server takes. Connections still in their handshake may hold a quarter of the
  // descriptors, so that the sessions, their displays and their encoders keep the rest, and
  // no more than a thousand: past that they are a flood, each holding memory.
  platform::raiseOpenFilesLimit(std::numeric_limits<unsigned long>::max());
  const std::size_t handshakes = std::clamp<std::size_t>(platform::openFilesLimit() / 4, 16, 1024);

  const auto endpoint = *parseEndpoint(listen);
  auto& pool = platform::IoPool::shared();
  tcp::acceptor acceptor(pool.context());
  try {
    const tcp::endpoint local(endpoint.address, endpoint.port);
    acceptor.open(local.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(local);
    acceptor.listen();
  } catch (const boost::system::system_error& error) {
    std::cerr << "screen-server: cannot listen on " << listen << ": " << error.code().message() << "\n";
    return 1;
  }
  std::ostringstream bound;
  bound << acceptor.local_endpoint();
  // Serving a display is serving its desktop: the client's input drives it.
  std::optional<std::string> desktop;
  if (source == "display") desktop = settings.display;
  auto listener = std::make_shared<Listener>(pool, std::move(acceptor), server::frameSourceMaker(source), settings,
                                             name, desktop,
                                             std::chrono::milliseconds(std::llround(stallSeconds * 1000)),
                                             std::chrono::milliseconds(std::llround(handshakeSeconds * 1000)), sessions,
                                             handshakes);
  auto ended = listener->ended();
  std::promise<void> signalled;
  asio::signal_set signals(listener->strand(), SIGINT, SIGTERM);
  signals.async_wait([listener, &signalled](const boost::system::error_code& error, int) {
    if (error) return;
    listener->stop();
    signalled.set_value();
  });
  say("listening " + bound.str() + " source " + source);
  asio::co_spawn(listener->strand(), listener->accept(), asio::detached);
  asio::co_spawn(listener->strand(), listener->logEvents(), asio::detached);
  signalled.get_future().wait();
  if (ended.wait_for(kStopGrace) != std::future_status::ready) {
    // A session's end waits for its X server, which may never answer (a stopped one, say):
    // the program ends all the same, without the teardown that would wait with it.
    say("stopped: a session did not end within " + std::to_string(kStopGrace.count()) + " s");
    std::_Exit(1);
  }
  return 0;
}
