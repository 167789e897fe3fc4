#pragma once

// An input sink that makes every event the client sends one line of the tool's log, and
// passes it on to the desktop when there is one to drive.

#include <functional>
#include <memory>
#include <string>

#include "server/input_sink.h"

namespace server {

class LoggingInputSink : public InputSink {
 public:
  using Log = std::function<void(const std::string&)>;
  explicit LoggingInputSink(Log log, std::shared_ptr<InputSink> next = nullptr)
      : log_(std::move(log)), next_(std::move(next)) {}

  void pointer(rfb::VectorF at, std::uint8_t buttons) override;
  void scroll(rfb::VectorF at, rfb::VectorF by, rfb::RFBScrollPhase phase) override;
  void key(std::uint32_t keysym, bool down) override;
  void setClipboard(std::string text) override;
  // The desktop's, so that a client that outruns it is held back.
  bool hasRoom() override;
  boost::asio::awaitable<void> ready() override;

 private:
  Log log_;
  std::shared_ptr<InputSink> next_;
};

}  // namespace server
