#pragma once

// One tunnel session of an endpoint: its indices, transport keys, current path, stream and
// the reads and writes waiting on it. Owned by the endpoint's session table and touched
// only on the endpoint's strand.

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "platform/bytes.h"
#include "platform/one_shot.h"
#include "tunnel/path.h"
#include "tunnel/stream/reliable_stream.h"
#include "tunnel/transport_cipher.h"

namespace tunnel {

struct TunnelSession {
  struct Reader {
    std::size_t maximum = 0;
    platform::OneShotResolver<platform::Bytes> continuation;
  };
  struct Writer {
    platform::Bytes data;
    platform::OneShotResolver<void> continuation;
  };

  TunnelSession(std::uint32_t localIndex, std::uint32_t remoteIndex, const NoiseIK::TransportKeys& keys, Path path,
                ReliableStream stream, platform::Bytes peerKey, bool confirmed, double created)
      : localIndex(localIndex),
        remoteIndex(remoteIndex),
        cipher(keys),
        path(std::move(path)),
        stream(std::move(stream)),
        peerKey(std::move(peerKey)),
        confirmed(confirmed),
        created(created) {}

  const std::uint32_t localIndex;
  const std::uint32_t remoteIndex;
  TransportCipher cipher;
  Path path;
  ReliableStream stream;
  const platform::Bytes peerKey;
  bool confirmed;
  bool heardFromPeer = false;
  double lastConfirmation = 0;
  const double created;
  // The earliest time at which this side's orderly close removes the session, which waits
  // on from there while the peer has not acknowledged everything; driven by the timer.
  std::optional<double> removeAt;

  // The one timer of the session. `armedFor` is the deadline it waits for; a completion
  // whose generation is not the current one was overtaken by a re-arm and does nothing.
  std::optional<boost::asio::steady_timer> timer;
  std::optional<double> armedFor;
  std::uint64_t timerGeneration = 0;

  std::deque<Reader> readers;
  std::deque<Writer> writers;
  // Told once the stream has ended for this side: the peer's FIN or reset, a time-out, this
  // side's close or the session's removal.
  std::vector<platform::OneShotResolver<void>> endWatchers;
};

}  // namespace tunnel
