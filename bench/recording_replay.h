#pragma once

// A recorded RFB session served again over loopback TCP, and libvncclient set up to read it:
// the benchmarks that put our decoding beside libvncclient's use both.

#include <rfb/rfbclient.h>

#include <atomic>
#include <thread>

#include "platform/bytes.h"

namespace bench_support {

// Serves every connection, one after the other, the whole recorded server stream at once,
// then ends its side and drains what the client sends until the client hangs up.
class ReplayServer {
 public:
  // `stream` must outlive the server.
  explicit ReplayServer(const platform::Bytes& stream);
  ~ReplayServer();
  ReplayServer(const ReplayServer&) = delete;
  ReplayServer& operator=(const ReplayServer&) = delete;

  int port() const { return port_; }

 private:
  void serve();

  const platform::Bytes& stream_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// libvncclient connected to 127.0.0.1:port, asking for ZRLE in the pixel format the
// recordings are made in (32 bits, depth 24, channels at 16, 8 and 0), with its logging
// silenced; nullptr when it could not connect. Free it with rfbClientCleanup.
rfbClient* connectLibvncclient(int port);

}  // namespace bench_support
