/*
 * Reserves X display numbers between test processes, and shows, captures and compares pictures on
 * a display given by name. A DisplayNumber holds a locked file for as long as it lives, so it has
 * to outlive the server that uses its number. ShownPicture writes a generated picture to a file,
 * starts a viewer and polls captureScreen() until the screen holds the same pixels. Captures come
 * from xwd through a pipe and are decoded by parseXwd(), which answers unusable data with an empty
 * picture.
 */
#include "support/x_screen.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace testing_support {

namespace {

using namespace std::chrono_literals;

// Reads bytes at to at + 3, most significant first. parseXwd's check for 100 bytes covers its
// highest offset, 76.
std::uint32_t be32(platform::ByteView bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

// Reads until end of file, so the output may contain zero bytes and be of any length. It throws
// when the pipe cannot be opened, but not when the command itself fails.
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
  // Without this a zero mask would keep the loop below shifting past the last bit.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const std::uint32_t max = mask >> shift;
  // Scales by the mask's own range: for 0x07E0 the shift is 5 and max is 63, so a field of 32
  // becomes 32 * 255 / 63 = 129.
  return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

// Tries up to 200 random numbers and keeps the first whose file it can lock. The descriptor stays
// open in lock_, because closing it would give up the lock.
DisplayNumber::DisplayNumber() {
  // Shared by every user's tests: anyone may add a lock, nobody remove another's.
  const std::string directory = "/tmp/zez-x-displays";
  // The umask can take bits away from mkdir's mode, so the creator sets them again; when the
  // directory already exists its mode is left alone.
  if (::mkdir(directory.c_str(), 01777) == 0) ::chmod(directory.c_str(), 01777);
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The range is 1000 to 9999.
    const int number = 1000 + static_cast<int>(random() % 9000);
    // A server that did not ask here, or one that ended without removing its socket.
    std::error_code ignored;
    if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number), ignored) ||
        std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock", ignored))
      continue;
    const std::string path = directory + "/" + std::to_string(number);
    // Close-on-exec keeps the descriptor out of the programs started later; a copy inherited by
    // one of them would hold the lock after this object is gone.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // The file is removed with the lock; one that went meanwhile is no longer the number's.
    struct stat locked{}, named{};
    // LOCK_NB fails at once when another process has the number. The inodes differ when the
    // previous holder removed the file between open and flock and someone else made a new one: the
    // lock would then be on a file without a name, and two processes could believe they own the
    // number.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &named) == 0 &&
        locked.st_ino == named.st_ino) {
      number_ = number;
      path_ = path;
      lock_ = fd;
      return;
    }
    ::close(fd);
  }
  throw std::runtime_error("no free X display number in " + directory);
}

// The name goes while the lock is still held. In the other order a process could lock the file in
// between and then lose its name, leaving the number open to a third.
DisplayNumber::~DisplayNumber() {
  ::unlink(path_.c_str());
  ::close(lock_);
}

// Each pixel's pattern follows from its place in a grid of 4 columns and 6 bands; width, height
// and seed settle every byte. Patterns 5 and up use the generator, and pattern 6 draws once or
// twice a pixel.
RgbPicture makeTestPicture(int width, int height, unsigned seed) {
  RgbPicture p{width, height, platform::Bytes(static_cast<std::size_t>(width) * height * 3)};
  std::mt19937 random(seed);
  const std::uint8_t palette[12][3] = {{230, 30, 30}, {30, 200, 30}, {30, 30, 230}, {250, 250, 250},
                                       {10, 10, 10},  {200, 200, 40}, {40, 200, 200}, {200, 40, 200},
                                       {128, 64, 0},  {0, 64, 128},  {64, 128, 64},  {180, 180, 180}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = &p.rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      // Multiplying before dividing spreads the rounding: with a height of 720, row 119 is in band
      // 0 and row 120 in band 1.
      const int band = (y * 6) / height;
      const int column = (x * 4) / width;
      std::uint8_t r = 0, g = 0, b = 0;
      // With 24 cells and 8 patterns, each pattern has three cells.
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
          // Squares of 3 × 3 pixels, near white where the sum is odd and near black where it is
          // even; the top-left one of the grid is dark.
          const auto& c = palette[((x / 3) + (y / 3)) % 2 ? 3 : 4];
          r = c[0], g = c[1], b = c[2];
          break;
        }
        case 3: {  // four- and twelve-colour stripes
          const auto& c = palette[(x / 2) % ((y / 32) % 2 ? 4 : 12)];
          r = c[0], g = c[1], b = c[2];
          break;
        }
        case 4: {  // text-like runs on a light background
          // Ink covers 4 of every 23 steps along a row, and the factor on y shifts the runs from
          // row to row. Its colour changes every 80 pixels.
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
          const auto& c = palette[(random() % 7 == 0) ? random() % 12 : (y / 8) % 12];
          r = c[0], g = c[1], b = c[2];
          break;
        }
        default:  // soft noise on a gradient: raw tiles with nearby colours
          // Red moves by at most 3 around a slow slope, so neighbours differ slightly. The cast
          // wraps values above 255, which can occur from x = 2024 on.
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

// Returns once the picture is on the screen, or throws after 20 seconds. The display must begin
// with its colon, which is cut off for the file name: ":1234" gives picture1234.ppm.
ShownPicture::ShownPicture(const std::string& display, const RgbPicture& picture, const std::string& directory) {
  const std::string path = directory + "/picture" + display.substr(1) + ".ppm";
  {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << picture.width << " " << picture.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(picture.rgb.data()), static_cast<std::streamsize>(picture.rgb.size()));
  }
  viewer_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"display", "-display", display, "-immutable", "-borderwidth", "0", "-geometry", "+0+0",
                               path},
      path + ".log");
  movePointer(display, 0, 0);
  const auto rowBytes = static_cast<std::ptrdiff_t>(picture.width) * 3;
  const bool shown = waitUntil(
      [&] {
        const auto screen = captureScreen(display);
        // Covers both a failed capture, which is 0 × 0, and a screen too small for the picture;
        // either way the wait goes on.
        if (screen.width < picture.width || screen.height < picture.height) return false;
        for (std::ptrdiff_t y = 0; y < picture.height; ++y)
          if (!std::equal(picture.rgb.begin() + y * rowBytes, picture.rgb.begin() + (y + 1) * rowBytes,
                          screen.rgb.begin() + y * screen.width * 3))
            return false;
        return true;
      },
      20s);
  if (!shown) throw std::runtime_error("the picture did not appear on " + display);
}

RgbPicture captureScreen(const std::string& display) {
  return parseXwd(runAndRead("xwd -root -silent -display " + display));
}

// Runs xdotool as a client of its own and gives it up to 5 seconds; what wait() returns is not
// used.
void movePointer(const std::string& display, int x, int y) {
  ChildProcess mover({"env", "DISPLAY=" + display, "xdotool", "mousemove", std::to_string(x), std::to_string(y)});
  mover.wait(5s);
}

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
  const std::size_t start = headerSize + std::size_t{colours} * 12;
  // After a size change Xvnc's screen dumps packed, 24 bits a pixel.
  const std::uint32_t bytesPerPixel = bitsPerPixel == 32 || bitsPerPixel == 24 ? bitsPerPixel / 8 : 0;
  // Any other pixel size has become 0 and is refused here, as is a dump that ends before its last
  // row.
  if (bytesPerPixel == 0 || dump.size() < start + std::size_t{bytesPerLine} * height) return {};
  RgbPicture p{static_cast<int>(width), static_cast<int>(height), platform::Bytes(std::size_t{width} * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Rows are bytesPerLine apart, which may be more than width * bytesPerPixel when they are
      // padded.
      const std::uint8_t* q = dump.data() + start + std::size_t{y} * bytesPerLine + x * bytesPerPixel;
      std::uint32_t v = 0;
      // For three bytes 10 20 30, order 0 shifts by 0, 8 and 16 and gives 0x302010; the other
      // order shifts by 16, 8 and 0 and gives 0x102030.
      for (std::uint32_t i = 0; i < bytesPerPixel; ++i)
        v |= std::uint32_t{q[i]} << (byteOrder == 0 ? 8 * i : 8 * (bytesPerPixel - 1 - i));
      std::uint8_t* out = &p.rgb[(std::size_t{y} * width + x) * 3];
      out[0] = channel(v, redMask), out[1] = channel(v, greenMask), out[2] = channel(v, blueMask);
    }
  }
  return p;
}

}  // namespace testing_support
