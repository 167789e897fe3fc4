#pragma once

// Standard mode: one tunnel connection joined to the local Screen Sharing service, a VNC
// server on 127.0.0.1, byte for byte in both directions until either side ends. The bridge
// does not look at the bytes. Each direction has one chunk of at most 256 KiB in flight, so
// the bridge holds at most about 512 KiB of a connection.
//
// Each bridged connection has a strand of its own (the "<application id>.bridge" queue)
// that owns its TCP socket and runs both pumps. Its end comes once, from whichever side
// first finishes, fails or is stopped: the TCP connection is closed, the tunnel ended and
// onEnd called, in that order. When the VNC server ends its data, the tunnel is ended in
// order, after the bytes it has taken, so the controller receives everything the server
// sent; every other end, a reset or a crash of the server included, resets the tunnel.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/io_pool.h"
#include "tunnel/tunnel_connection.h"

namespace helper {

class Bridge {
 public:
  Bridge() = delete;

  static constexpr std::size_t kChunkSize = 262144;
  static constexpr std::uint16_t kDefaultPort = 5900;

  using OnEnd = std::function<void()>;
  // Ends the bridge; callable from any thread, any number of times.
  using Stop = std::function<void()>;

  // Connects to 127.0.0.1:`port` (0 is 5900) and pumps until either side ends. `onEnd`
  // comes once, on the bridge's strand. Errors are not reported beyond that.
  static Stop run(std::shared_ptr<tunnel::TunnelConnection> connection, std::uint16_t port, OnEnd onEnd,
                  platform::IoContext& context = platform::IoPool::shared().context());
};

}  // namespace helper
