/*
 * Replays the recorded bytes from one background thread that takes loopback connections in turn,
 * so a second client waits in the backlog until the first hangs up. The socket is listening before
 * the thread starts, so a client may connect as soon as the constructor returns. The destructor
 * joins that thread and so waits for a client still being served to hang up.
 */
#include "recording_replay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace bench_support {
namespace {

void quiet(const char*, ...) {}

}  // namespace

ReplayServer::ReplayServer(const platform::Bytes& stream) : stream_(stream) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port zero lets bind pick a free port, which getsockname writes back into `address`.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error(std::string("replay server: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ReplayServer::~ReplayServer() {
  stopping_ = true;
  // Wakes the accept.
  shutdown(listener_, SHUT_RDWR);
  thread_.join();
  close(listener_);
}

void ReplayServer::serve() {
  while (!stopping_) {
    const int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    // Reads beside the sending: with its requests left unread, a client could block writing, stop
    // reading and so stall send as well.
    std::thread drain([connection] {
      char sink[65536];
      while (recv(connection, sink, sizeof sink, 0) > 0) {
      }
    });
    for (std::size_t sent = 0; sent < stream_.size();) {
      // A client that leaves early ends this loop with an error; without MSG_NOSIGNAL, SIGPIPE
      // would kill the process.
      const ssize_t n = send(connection, stream_.data() + sent, stream_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // Ends only the sending side, so the client reads to the end of the stream while `drain` goes
    // on until it hangs up.
    shutdown(connection, SHUT_WR);
    drain.join();
    close(connection);
  }
}

rfbClient* connectLibvncclient(int port) {
  rfbClientLog = quiet;
  rfbClientErr = quiet;
  rfbClient* client = rfbGetClient(8, 3, 4);
  // Red 0x12, green 0x34 and blue 0x56 make the pixel 0x123456. Format and encodings are set
  // before rfbInitClient, which sends them to the server.
  client->format.redShift = 16;
  client->format.greenShift = 8;
  client->format.blueShift = 0;
  client->appData.encodingsString = "zrle";
  client->serverHost = strdup("127.0.0.1");
  client->serverPort = port;
  // rfbInitClient frees the client when it fails.
  if (!rfbInitClient(client, nullptr, nullptr)) return nullptr;
  return client;
}

}  // namespace bench_support
