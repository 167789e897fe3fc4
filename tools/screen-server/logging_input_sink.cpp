/*
 * Each call first hands one formatted line to the log callback, then passes the same event on to
 * the next sink if there is one. Flow control is left to that next sink.
 */
#include "logging_input_sink.h"

#include <cstdio>

namespace server {

namespace {

std::string format(const char* pattern, auto... values) {
  // A longer line is cut to 159 characters and a terminating zero.
  char line[160];
  std::snprintf(line, sizeof line, pattern, values...);
  return line;
}

}  // namespace

void LoggingInputSink::pointer(rfb::VectorF at, std::uint8_t buttons) {
  log_(format("pointer %g,%g buttons %u", at.x, at.y, static_cast<unsigned>(buttons)));
  if (next_) next_->pointer(at, buttons);
}

void LoggingInputSink::scroll(rfb::VectorF at, rfb::VectorF by, rfb::RFBScrollPhase phase) {
  log_(format("scroll at %g,%g by %g,%g phase %d", at.x, at.y, by.x, by.y, static_cast<int>(phase)));
  if (next_) next_->scroll(at, by, phase);
}

void LoggingInputSink::key(std::uint32_t keysym, bool down) {
  log_(format("key 0x%x %s", static_cast<unsigned>(keysym), down ? "down" : "up"));
  if (next_) next_->key(keysym, down);
}

void LoggingInputSink::setClipboard(std::string text) {
  // The size is read before the text is moved away below.
  log_(format("clipboard %zu bytes", text.size()));
  if (next_) next_->setClipboard(std::move(text));
}

// Without a next sink there is always room.
bool LoggingInputSink::hasRoom() { return !next_ || next_->hasRoom(); }

boost::asio::awaitable<void> LoggingInputSink::ready() {
  if (next_) co_await next_->ready();
}

}  // namespace server
