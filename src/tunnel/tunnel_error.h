#pragma once

// The one error type of the tunnel library. Its texts are fixed English sentences that
// reach the user unchanged.

#include <stdexcept>
#include <string>

namespace tunnel {

class TunnelError : public std::exception {
 public:
  enum class Case {
    invalidMessage,
    signaling,
    // The server logged this device out because it logged in elsewhere: a signaling
    // error by its text, told apart so that nobody retries it.
    replaced,
    serviceUnavailable,
    socket,
    invalidKey,
    handshakeFailed,
    notPaired,
    peerOffline,
    unreachable,
    declined,
    timedOut,
    closed,
  };

  static TunnelError invalidMessage(std::string text) { return {Case::invalidMessage, std::move(text)}; }
  static TunnelError signaling(std::string text) { return {Case::signaling, std::move(text)}; }
  static TunnelError replaced() { return {Case::replaced, "replaced"}; }
  static TunnelError serviceUnavailable(std::string text) { return {Case::serviceUnavailable, std::move(text)}; }
  static TunnelError socket(std::string text) { return {Case::socket, std::move(text)}; }
  static TunnelError invalidKey() { return {Case::invalidKey, {}}; }
  static TunnelError handshakeFailed() { return {Case::handshakeFailed, {}}; }
  static TunnelError notPaired() { return {Case::notPaired, {}}; }
  static TunnelError peerOffline() { return {Case::peerOffline, {}}; }
  static TunnelError unreachable() { return {Case::unreachable, {}}; }
  static TunnelError declined() { return {Case::declined, {}}; }
  static TunnelError timedOut() { return {Case::timedOut, {}}; }
  static TunnelError closed() { return {Case::closed, {}}; }

  Case kind() const { return case_; }
  // The carried text of the five cases that have one; empty for the others.
  const std::string& text() const { return text_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const TunnelError& a, const TunnelError& b) {
    return a.case_ == b.case_ && a.text_ == b.text_;
  }

 private:
  TunnelError(Case kind, std::string text);

  Case case_;
  std::string text_;
  std::string description_;
};

}  // namespace tunnel
