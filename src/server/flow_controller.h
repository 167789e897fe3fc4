#pragma once

// Paces the screen server's video by RFB's own rhythm and adapts the encoder's bitrate to
// what the path delivers. The client answers each FramebufferUpdate with a new request once
// it has taken it in, so every request after the first confirms the oldest update still
// outstanding. From those confirmations come round-trip times and the delivery rate; the
// bytes in flight are held to twice the minimum round-trip time's worth of delivered data,
// and once a second the bitrate rises by 15 % or, after pictures were dropped, falls to 80 %
// of what was delivered.
//
// A plain value without a clock or a thread of its own: the server tells it the time at
// every call, on the server's strand.

#include <cstdint>
#include <deque>
#include <optional>

namespace server {

class FlowController {
 public:
  static constexpr std::int64_t minimumBitrate = 1'000'000;
  static constexpr std::int64_t maximumBitrate = 20'000'000;
  static constexpr std::int64_t startingBitrate = 6'000'000;

  // Every FramebufferUpdate, whatever it carries, with the byte count of the whole message;
  // called before the write.
  void didSend(std::int64_t bytes, double at);
  // Every FramebufferUpdateRequest, incremental or not.
  void didReceiveRequest(double at);
  // Bytes confirmed in the last second, as bytes per second.
  double deliveryRate(double at) const;
  // The bytes that may be in flight.
  std::int64_t window(double at) const;
  std::int64_t inFlightBytes() const;
  // Whether another update may go now. One always may when nothing is outstanding.
  bool canSend(double at) const;
  // A waiting picture was replaced while the window held it back: the path is congested.
  void noteDropped() { droppedSinceAdjustment_ = true; }
  // The new bitrate when it changed; decided at most once a second.
  std::optional<std::int64_t> adjustBitrate(double at);

  std::int64_t bitrate() const { return bitrate_; }
  std::optional<double> minimumRTT() const { return minimumRTT_; }

 private:
  struct Sent {
    std::int64_t bytes;
    double sentAt;
  };
  struct Confirmed {
    std::int64_t bytes;
    double at;
  };

  std::deque<Sent> unconfirmed_;
  std::deque<Confirmed> confirmed_;
  std::int64_t requests_ = 0;
  bool droppedSinceAdjustment_ = false;
  std::optional<double> lastAdjustment_;
  std::optional<double> minimumRTT_;
  std::int64_t bitrate_ = startingBitrate;
};

}  // namespace server
