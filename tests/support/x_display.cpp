/*
 * Starts X servers as child processes, puts known pictures on their screens and reads the screens
 * back as RGB for comparison. The two public starters build an argument list and share start(),
 * which learns the display number from a pipe before an XDisplay exists. show() then launches a
 * viewer on that display and keeps calling capture(), whose xwd output goes through parseXwd(),
 * until the pixels match. The generated pictures depend on their size and seed alone, so the same
 * arguments give the same picture again.
 */
#include "support/x_display.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

namespace testing_support {

namespace {

using namespace std::chrono_literals;

// Big-endian whatever the host's order: 00 00 00 64 gives 100. The caller must make sure that at +
// 3 lies inside the view; there is no check here.
std::uint32_t be32(platform::ByteView bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

// Gathers the command's standard output as raw bytes until it ends. The exit status is not looked
// at, so a command that fails shows up as empty or short output, which parseXwd turns into an
// empty picture.
platform::Bytes runAndRead(const std::string& command) {
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("could not run " + command);
  platform::Bytes out;
  std::uint8_t buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.insert(out.end(), buffer, buffer + n);
  pclose(pipe);
  return out;
}

// Shift and width of a channel mask, to scale its value to 8 bits.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
  // An empty mask has no set bit, and the search for the lowest one below would not end.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const std::uint32_t max = mask >> shift;
  // The channel's largest value maps to 255. Mask 0xF800 has shift 11 and max 31, so a field of 16
  // becomes 16 * 255 / 31 = 131; an 8-bit mask leaves the value as it is.
  return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

// Divides the picture into 6 bands of 4 columns and fills each cell with one of 8 patterns. The
// noisy patterns draw from one generator in row order, so a change to the number of draws in one
// cell alters the noise in the pixels after it.
RgbPicture makeTestPicture(int width, int height, unsigned seed) {
  RgbPicture p{width, height, platform::Bytes(static_cast<std::size_t>(width) * height * 3)};
  std::mt19937 random(seed);
  const std::uint8_t palette[12][3] = {{230, 30, 30}, {30, 200, 30}, {30, 30, 230}, {250, 250, 250},
                                       {10, 10, 10},  {200, 200, 40}, {40, 200, 200}, {200, 40, 200},
                                       {128, 64, 0},  {0, 64, 128},  {64, 128, 64},  {180, 180, 180}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = &p.rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      const int band = (y * 6) / height;
      const int column = (x * 4) / width;
      std::uint8_t r = 0, g = 0, b = 0;
      // Even bands take patterns 0 to 3 and odd bands 4 to 7: band 3, column 2 gives 14 % 8 = 6.
      switch ((band * 4 + column) % 8) {
        case 0:  // smooth gradient: many colours
          r = static_cast<std::uint8_t>(x * 255 / width);
          g = static_cast<std::uint8_t>(y * 255 / height);
          b = static_cast<std::uint8_t>((x + y) & 0xFF);
          break;
        case 1: {  // solid blocks
          const auto& c = palette[((x / 50) + (y / 40)) % 12];
          r = c[0], g = c[1], b = c[2];
          break;
        }
        case 2: {  // two-colour checkerboard
          const auto& c = palette[((x / 3) + (y / 3)) % 2 ? 3 : 4];
          r = c[0], g = c[1], b = c[2];
          break;
        }
        case 3: {  // four- and twelve-colour stripes
          // Stripes are 2 pixels wide, and every 32 rows the number of colours switches. At x =
          // 10, y = 40 the row group is 1, so entry 5 % 4 = 1 is used.
          const auto& c = palette[(x / 2) % ((y / 32) % 2 ? 4 : 12)];
          r = c[0], g = c[1], b = c[2];
          break;
        }
        case 4: {  // text-like runs on a light background
          // The last 5 rows of each 16 stay blank, like the gap between lines of text.
          const bool ink = ((x * 7 + y * 3) % 23 < 4) && (y % 16 < 11);
          const auto& c = palette[ink ? (x / 80) % 3 : 3];
          r = c[0], g = c[1], b = c[2];
          break;
        }
        case 5:  // noise
          r = static_cast<std::uint8_t>(random());
          g = static_cast<std::uint8_t>(random());
          b = static_cast<std::uint8_t>(random());
          break;
        case 6: {  // a few colours scattered: palette runs of varied length
          // About one pixel in seven breaks the run with a random colour; the others share the
          // colour of their group of 8 rows.
          const auto& c = palette[(random() % 7 == 0) ? random() % 12 : (y / 8) % 12];
          r = c[0], g = c[1], b = c[2];
          break;
        }
        default:  // soft noise on a gradient: raw tiles with nearby colours
          r = static_cast<std::uint8_t>(x / 8 + random() % 4);
          g = static_cast<std::uint8_t>(100 + random() % 3);
          b = static_cast<std::uint8_t>(y / 4);
          break;
      }
      px[0] = r, px[1] = g, px[2] = b;
    }
  }
  return p;
}

RgbPicture makeNoisePicture(int width, int height, unsigned seed) {
  RgbPicture p{width, height, platform::Bytes(static_cast<std::size_t>(width) * height * 3)};
  std::mt19937 random(seed);
  for (auto& b : p.rgb) b = static_cast<std::uint8_t>(random());
  return p;
}

// Binds to port 0, so the kernel chooses, and asks for the result with getsockname. The socket is
// closed before the return, so nothing reserves the port until the server binds it.
int pickFreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("could not pick a port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

// A real connection is made and dropped at once, so the server sees a short-lived client for each
// successful call.
bool isListening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// argv must begin with the program's name. Waits up to 20 seconds for a whole line with the
// display number and throws if none comes.
std::unique_ptr<XDisplay> XDisplay::start(std::vector<std::string> argv, const std::string& logPath) {
  // The server writes its display number to this pipe once it is ready.
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  argv.insert(argv.begin() + 1, {"-displayfd", std::to_string(fds[1])});
  ChildProcess server(argv, logPath);
  // With this copy of the write end left open, a server that died would not cause an end of file,
  // and the loop would wait for its full time.
  close(fds[1]);
  std::string number;
  pollfd ready{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
    // Short waits let the loop look at the deadline again while the server is silent.
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) throw std::runtime_error(argv[0] + " did not start; see " + logPath);
  // The number can come in pieces, such as "1" and then "2\n", hence the wait for the newline;
  // stoi stops there and gives 12.
  return std::unique_ptr<XDisplay>(new XDisplay(std::move(server), std::stoi(number)));
}

std::unique_ptr<XDisplay> XDisplay::startXvfb(int width, int height, const std::string& logPath) {
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  return start({"Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, logPath);
}

std::unique_ptr<XDisplay> XDisplay::startXvnc(int width, int height, int rfbPort, const std::string& logPath) {
  const std::string geometry = std::to_string(width) + "x" + std::to_string(height);
  auto display = start({"Xvnc", "-geometry", geometry, "-depth", "24", "-rfbport", std::to_string(rfbPort),
                        "-localhost", "-SecurityTypes", "None", "-nolisten", "tcp", "-noreset", "-AlwaysShared"},
                       logPath);
  // The display number does not show that the RFB port answers yet, so a connection is tried as
  // well.
  if (!waitUntil([&] { return isListening(rfbPort); }, 10s)) throw std::runtime_error("Xvnc is not listening");
  return display;
}

XDisplay::~XDisplay() {
  // The viewer is a client of the server, so it goes first. It is null when show() was not called.
  if (viewer_) viewer_->stop();
  server_.stop();
}

void XDisplay::show(const RgbPicture& picture, const std::string& directory) {
  const std::string path = directory + "/picture-" + std::to_string(number_) + ".ppm";
  {
    // The inner scope closes the stream, so the file is complete before the viewer opens it.
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << picture.width << " " << picture.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(picture.rgb.data()), static_cast<std::streamsize>(picture.rgb.size()));
  }
  viewer_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"display", "-display", name(), "-immutable", "-borderwidth", "0", "-geometry", "+0+0",
                               path},
      path + ".log");
  movePointer(0, 0);
  const bool shown = waitUntil(
      [&] {
        const auto screen = capture();
        // A failed capture is 0 × 0 and counts as not shown yet. This also keeps the row
        // comparison inside the screen's data.
        if (screen.width < picture.width || screen.height < picture.height) return false;
        // Compared row by row because the screen may be wider: for a picture 100 pixels wide on a
        // 1280 screen, row 2 starts at byte 600 in one and 7680 in the other.
        for (int y = 0; y < picture.height; ++y)
          if (!std::equal(picture.rgb.begin() + static_cast<std::ptrdiff_t>(y) * picture.width * 3,
                          picture.rgb.begin() + static_cast<std::ptrdiff_t>(y + 1) * picture.width * 3,
                          screen.rgb.begin() + static_cast<std::ptrdiff_t>(y) * screen.width * 3))
            return false;
        return true;
      },
      20s);
  if (!shown) throw std::runtime_error("the picture did not appear on " + name());
}

RgbPicture XDisplay::capture() const { return parseXwd(runAndRead("xwd -root -silent -display " + name())); }

void XDisplay::movePointer(int x, int y) const {
  ChildProcess mover({"env", "DISPLAY=" + name(), "xdotool", "mousemove", std::to_string(x), std::to_string(y)});
  mover.wait(5s);
}

// Takes 32-bit pixels only. A short dump or another pixel size gives an empty picture, not an
// exception, so callers have to check the size.
RgbPicture parseXwd(platform::ByteView dump) {
  if (dump.size() < 100) return {};
  const std::uint32_t headerSize = be32(dump, 0);
  const std::uint32_t width = be32(dump, 16);
  const std::uint32_t height = be32(dump, 20);
  const std::uint32_t byteOrder = be32(dump, 28);
  const std::uint32_t bitsPerPixel = be32(dump, 44);
  const std::uint32_t bytesPerLine = be32(dump, 48);
  const std::uint32_t redMask = be32(dump, 56), greenMask = be32(dump, 60), blueMask = be32(dump, 64);
  const std::uint32_t colours = be32(dump, 76);
  // The pixels follow the header and the colour table of 12-byte entries: a 107-byte header with
  // 256 colours puts them at 107 + 3072 = 3179.
  const std::size_t start = headerSize + std::size_t{colours} * 12;
  if (bitsPerPixel != 32 || dump.size() < start + std::size_t{bytesPerLine} * height) return {};
  RgbPicture p{static_cast<int>(width), static_cast<int>(height), platform::Bytes(std::size_t{width} * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* q = dump.data() + start + std::size_t{y} * bytesPerLine + x * 4;
      // The byte order applies to the pixels, while the header is read big-endian either way. With
      // order 0 the bytes 10 20 30 00 become 0x00302010.
      const std::uint32_t v = byteOrder == 0 ? (q[0] | q[1] << 8 | q[2] << 16 | std::uint32_t{q[3]} << 24)
                                             : (std::uint32_t{q[0]} << 24 | q[1] << 16 | q[2] << 8 | q[3]);
      std::uint8_t* out = &p.rgb[(std::size_t{y} * width + x) * 3];
      out[0] = channel(v, redMask), out[1] = channel(v, greenMask), out[2] = channel(v, blueMask);
    }
  }
  return p;
}

}  // namespace testing_support
