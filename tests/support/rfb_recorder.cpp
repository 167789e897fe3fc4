/*
 * Plays a minimal RFB 3.8 client against a server on loopback and keeps what the server sends,
 * both as a raw byte stream and split into updates and rectangles. The session runs in the
 * protocol's fixed order: version, security, initialisation, then one message that sets pixel
 * format and encodings and asks for the first picture. Rectangle bodies are measured but not
 * decoded, so each encoding needs a known length; an unknown one ends the recording with an
 * exception.
 */
#include "support/rfb_recorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace testing_support {

namespace {

// A blocking socket whose reads are also appended to the caller's record, which must outlive it.
// Numbers are read in network byte order.
class Connection {
 public:
  Connection(int port, int timeoutSeconds, platform::Bytes& record) : record_(record) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    timeval timeout{timeoutSeconds, 0};
    // The limit holds for each recv, not for the session: a server that keeps sending may take
    // longer in total.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      throw std::runtime_error("could not connect to port " + std::to_string(port));
    }
  }
  ~Connection() { close(fd_); }

  platform::Bytes read(std::size_t n) {
    platform::Bytes out(n);
    std::size_t done = 0;
    // TCP may deliver a message in pieces, so this goes on until exactly n bytes are there. For n
    // = 0 it returns at once.
    while (done < n) {
      const ssize_t r = recv(fd_, out.data() + done, n - done, 0);
      if (r <= 0) throw std::runtime_error("the server closed or went quiet");
      done += static_cast<std::size_t>(r);
    }
    record_.insert(record_.end(), out.begin(), out.end());
    return out;
  }
  std::uint8_t u8() { return read(1)[0]; }
  std::uint16_t u16() {
    const auto b = read(2);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  }
  std::uint32_t u32() {
    const auto b = read(4);
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  }
  void write(const platform::Bytes& bytes) {
    // MSG_NOSIGNAL turns a closed connection into an error here instead of a SIGPIPE that would
    // end the test program.
    if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("send failed");
  }

 private:
  int fd_;
  platform::Bytes& record_;
};

void put16(platform::Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(platform::Bytes& out, std::uint32_t v) {
  // put16 keeps the low 16 bits, so the halves need no masking: -239 goes out as ff ff ff 11.
  put16(out, v >> 16);
  put16(out, v);
}

// The 0 after message type 3 means not incremental: the server is to send the whole area even if
// nothing has changed.
platform::Bytes fullRequest(int width, int height) {
  platform::Bytes out{3, 0};
  put16(out, 0), put16(out, 0), put16(out, static_cast<std::uint32_t>(width)),
      put16(out, static_cast<std::uint32_t>(height));
  return out;
}

}  // namespace

RfbRecording recordRfbSession(int port, const std::vector<std::int32_t>& encodings, int updates, int timeoutSeconds) {
  RfbRecording recording;
  Connection server(port, timeoutSeconds, recording.serverStream);
  const auto version = server.read(12);
  if (std::string(version.begin(), version.begin() + 4) != "RFB ") throw std::runtime_error("not an RFB server");
  server.write(platform::toBytes("RFB 003.008\n"));
  // One byte gives the number of security types that follow. A refusing server sends 0, which
  // leaves the list empty and fails the check below.
  const auto types = server.read(server.u8());
  if (std::find(types.begin(), types.end(), 1) == types.end()) throw std::runtime_error("no security None");
  server.write({1});
  if (server.u32() != 0) throw std::runtime_error("security failed");
  server.write({1});  // shared

  recording.width = server.u16();
  recording.height = server.u16();
  // The server's own pixel format is skipped, since the setup message replaces it; the
  // length-prefixed desktop name follows.
  server.read(16);
  server.read(server.u32());

  // The preferred format: 32 bits, depth 24, little-endian, 8 bits a channel at 16/8/0.
  platform::Bytes setup{0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
  // SetEncodings, one byte at a time: GCC 12 sees a false out-of-bounds copy in an
  // initializer-list insert here.
  setup.push_back(2);
  setup.push_back(0);
  put16(setup, static_cast<std::uint32_t>(encodings.size()));
  for (const auto e : encodings) put32(setup, static_cast<std::uint32_t>(e));
  const auto request = fullRequest(recording.width, recording.height);
  setup.insert(setup.end(), request.begin(), request.end());
  server.write(setup);

  // Only framebuffer updates count towards the total. Other messages still have to be read to
  // their exact end, or the next type byte would be taken from the middle of one.
  while (static_cast<int>(recording.updates.size()) < updates) {
    const std::uint8_t type = server.u8();
    if (type == 1) {  // colour map entries
      server.read(3);
      // Each colour map entry is three 16-bit values, hence 6 bytes.
      server.read(std::size_t{server.u16()} * 6);
      continue;
    }
    if (type == 2) continue;  // bell
    if (type == 3) {          // cut text
      server.read(3);
      server.read(server.u32());
      continue;
    }
    if (type != 0) throw std::runtime_error("unknown server message " + std::to_string(type));
    server.read(1);
    const int count = server.u16();
    std::vector<RecordedRectangle> update;
    // The count may be just an upper bound: with encoding -224 the server marks the last rectangle
    // itself, and waiting for more would run into the timeout.
    for (int i = 0; i < count; ++i) {
      RecordedRectangle r;
      // The comma operator fixes the order of these reads, which is the order on the wire.
      r.x = server.u16(), r.y = server.u16(), r.width = server.u16(), r.height = server.u16();
      r.encoding = static_cast<std::int32_t>(server.u32());
      const std::size_t pixels = static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height);
      switch (r.encoding) {
        case 0: r.body = server.read(pixels * 4); break;
        case 1: r.body = server.read(4); break;
        case 6:
        // These encodings carry their length in front. It is left out of the body but stays in the
        // raw stream.
        case 16: r.body = server.read(server.u32()); break;
        // A cursor's pixels are followed by a mask of one bit a pixel, each row padded to whole
        // bytes: 10 × 3 takes 120 + 2 * 3 = 126 bytes.
        case -239: r.body = server.read(pixels * 4 + static_cast<std::size_t>((r.width + 7) / 8) * r.height); break;
        // These say everything in the rectangle's header and have no body.
        case -223:
        case -232:
        case -224: break;
        default: throw std::runtime_error("unexpected encoding " + std::to_string(r.encoding));
      }
      const bool last = r.encoding == -224;
      update.push_back(std::move(r));
      if (last) break;
    }
    recording.updates.push_back(std::move(update));
    // The next picture is requested only once the last one is complete, and none after the final
    // update.
    if (static_cast<int>(recording.updates.size()) < updates) server.write(request);
  }
  return recording;
}

}  // namespace testing_support
