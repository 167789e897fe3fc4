// rfb-snapshot: connects to an RFB server, waits for the first complete picture of its
// screen and writes it as a PNG file.
//
//   rfb-snapshot [--password-file FILE] [--username NAME] [--timeout SECONDS] [--verbose]
//                HOST PORT OUTPUT.png
//
// The password is read from the first line of FILE, or from the environment variable
// RFB_PASSWORD, never from the command line, where every user of the machine could read it.
// Exit status 0 when the picture was written; 1 with the reason on standard error otherwise.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_line/command_line.h"
#include "platform/io_pool.h"
#include "rfb/framebuffer.h"
#include "rfb/rfb_session.h"
#include "rfb/tcp_byte_stream.h"
#include "rfb_snapshot/png_image.h"

namespace {

struct Arguments {
  std::string host;
  std::uint16_t port = 0;
  std::string output;
  std::string password;
  std::string username;
  double timeout = 30;
  bool verbose = false;
};

// Exits after --help, --version or a wrong argument; none when the password file cannot be read.
std::optional<Arguments> parse(int argc, char** argv) {
  CLI::App app{"Connects to an RFB server, waits for the first complete picture of its screen and writes it\n"
               "as a PNG file. The password comes from the file, else from RFB_PASSWORD.",
               "rfb-snapshot"};
  command_line::addVersion(app, "rfb-snapshot");
  Arguments arguments;
  std::optional<std::string> passwordFile;
  // Parsed as an int so that the range check sees the number as typed; after it, the narrowing to
  // 16 bits loses nothing.
  int port = 0;
  app.add_option("--password-file", passwordFile, "a file whose first line is the password");
  app.add_option("--username", arguments.username, "the user name, for servers that ask for one");
  app.add_option("--timeout", arguments.timeout, "seconds for the whole snapshot")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_flag("--verbose", arguments.verbose, "prints the session's events");
  app.add_option("host", arguments.host, "the server's host name or address")->required();
  app.add_option("port", port, "the server's TCP port")->required()->check(CLI::Range(1, 65535));
  app.add_option("output", arguments.output, "the PNG file to write")->required();
  if (const auto status = command_line::parse(app, argc, argv)) std::exit(*status);
  arguments.port = static_cast<std::uint16_t>(port);
  // A given file wins even when its first line is empty; the environment is consulted only without
  // the option. With neither, the password stays empty.
  if (passwordFile) {
    std::ifstream file(*passwordFile);
    if (!file) return std::nullopt;
    std::getline(file, arguments.password);
  } else if (const char* password = std::getenv("RFB_PASSWORD")) {
    arguments.password = password;
  }
  return arguments;
}

// Which pixels the updates since the last size change have drawn.
class Coverage {
 public:
  // Forgets everything drawn so far, so a size change means that the whole new area must be drawn
  // again.
  void reset(int width, int height) {
    width_ = width;
    height_ = height;
    drawn_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), false);
    missing_ = drawn_.size();
  }
  // Clips the rectangle to the screen: on one 800 wide, x 790 with width 20 marks columns 790 to
  // 799. Each pixel lowers the count only the first time, so overlapping updates are not counted
  // twice.
  void add(int x, int y, int width, int height) {
    for (int row = std::max(y, 0); row < std::min(y + height, height_); ++row)
      for (int column = std::max(x, 0); column < std::min(x + width, width_); ++column) {
        // vector<bool> hands out a temporary proxy instead of a bool&, so this has to be auto&&;
        // assigning to it still changes the stored bit.
        auto&& cell = drawn_[static_cast<std::size_t>(row) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(column)];
        if (!cell) {
          cell = true;
          --missing_;
        }
      }
  }
  // The width test matters for an empty screen, where no pixel is missing and yet there is no
  // picture.
  bool complete() const { return width_ > 0 && missing_ == 0; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<bool> drawn_;
  std::size_t missing_ = 1;
};

int fail(const std::string& reason) {
  std::cerr << "rfb-snapshot: " << reason << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  if (!arguments) return fail("cannot read the password file");

  platform::IoPool pool(2);
  std::shared_ptr<rfb::TCPByteStream> stream;
  try {
    // The connection is made on the pool while get() blocks this thread; a failed attempt is
    // rethrown here.
    stream = boost::asio::co_spawn(pool.context(),
                                   rfb::TCPByteStream::connect(pool.makeStrand(), arguments->host, arguments->port),
                                   boost::asio::use_future)
                 .get();
  } catch (const std::exception& error) {
    return fail(error.what());
  }

  // Shared with the session, which draws into it; this function reads it only once coverage is
  // complete.
  auto framebuffer = std::make_shared<rfb::Framebuffer>(0, 0);
  auto session = std::make_shared<rfb::RFBSession>(stream, framebuffer, rfb::RFBPictureQuality::standard, nullptr,
                                                   false, std::nullopt, pool.context());
  session->start({arguments->username, arguments->password, true, std::nullopt});

  // The steady clock ignores changes of the system time. Multiplying before the cast keeps
  // fractions: 0.5 becomes 500 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(arguments->timeout * 1000));
  Coverage coverage;
  // Stays -1 until the picture is written. Every other way out of the loop is a break, with
  // `reason` saying why.
  int status = -1;
  // Stands unless a more exact cause replaces it, so it is what the user sees when the events
  // simply end.
  std::string reason = "the session ended before a complete picture arrived";
  while (status < 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      reason = "no complete picture within " + std::to_string(static_cast<int>(arguments->timeout)) + " seconds";
      break;
    }
    const auto event = session->events().waitNext(left);
    if (!event) {
      // No event means either that the session is over or that the wait ran out; in the second
      // case the next round finds no time left and sets the timeout's reason.
      if (session->events().ended()) break;
      continue;
    }
    if (arguments->verbose) std::cerr << rfb::describe(*event) << "\n";
    if (const auto* ready = event->as<rfb::RFBEvent::Ready>()) {
      coverage.reset(ready->width, ready->height);
    } else if (const auto* resized = event->as<rfb::RFBEvent::Resized>()) {
      coverage.reset(resized->width, resized->height);
    } else if (const auto* updated = event->as<rfb::RFBEvent::Updated>()) {
      coverage.add(updated->x, updated->y, updated->width, updated->height);
      // A single update seldom covers the screen, so the picture is taken only when the updates
      // together have drawn each pixel at the current size.
      if (coverage.complete()) {
        const auto picture = framebuffer->snapshot();
        try {
          snapshot::writePng(arguments->output, snapshot::fromBgra(static_cast<int>(picture.width),
                                                                   static_cast<int>(picture.height), picture.bgra));
          status = 0;
        } catch (const std::exception& error) {
          // Caught here and not left to escape, so that a failed write still goes through the
          // shutdown below.
          reason = error.what();
          break;
        }
      }
    } else if (const auto* failed = event->as<rfb::RFBEvent::Failed>()) {
      reason = failed->error.description();
      break;
    }
  }
  // The order matters: the session is stopped, its remaining events are drained while the pool can
  // still run its work, this reference is dropped, and only then does the pool stop.
  session->stop();
  while (!session->events().ended()) session->events().waitNext(std::chrono::milliseconds(100));
  session.reset();
  pool.stop();
  return status == 0 ? 0 : fail(reason);
}
