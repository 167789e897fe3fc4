#pragma once

// How a screen server session fails on its own account: the client broke the protocol (with
// a text saying how), or the client's side of the stream ended, which ends a session
// normally and never reaches the server's owner.

#include <exception>
#include <string>

namespace server {

class ScreenServerError : public std::exception {
 public:
  enum class Case { protocolError, disconnected };

  static ScreenServerError protocolError(std::string text) { return {Case::protocolError, std::move(text)}; }
  static ScreenServerError disconnected() { return {Case::disconnected, {}}; }

  Case kind() const { return case_; }
  const std::string& text() const { return text_; }
  // The protocol error's text, or "disconnected".
  const char* what() const noexcept override { return case_ == Case::disconnected ? "disconnected" : text_.c_str(); }

  friend bool operator==(const ScreenServerError& a, const ScreenServerError& b) {
    return a.case_ == b.case_ && a.text_ == b.text_;
  }

 private:
  ScreenServerError(Case kind, std::string text) : case_(kind), text_(std::move(text)) {}
  Case case_;
  std::string text_;
};

}  // namespace server
