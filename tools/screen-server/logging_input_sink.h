#pragma once

// An input sink for runs without a desktop to drive: every event the client sends becomes
// one line of the tool's log.

#include <functional>
#include <string>

#include "server/input_sink.h"

namespace server {

class LoggingInputSink : public InputSink {
 public:
  using Log = std::function<void(const std::string&)>;
  explicit LoggingInputSink(Log log) : log_(std::move(log)) {}

  void pointer(rfb::VectorF at, std::uint8_t buttons) override;
  void scroll(rfb::VectorF at, rfb::VectorF by, rfb::RFBScrollPhase phase) override;
  void key(std::uint32_t keysym, bool down) override;
  void setClipboard(std::string text) override;

 private:
  Log log_;
};

}  // namespace server
