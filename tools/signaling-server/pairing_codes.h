#pragma once

// The server's table of pairing codes: nine random digits per registered link, one code per
// link, each living a fixed time; and the limits on lookups, which keep a 30-bit code space
// from being searched.

#include <deque>
#include <map>
#include <optional>
#include <string>

namespace signaling_server {

class PairingCodes {
 public:
  struct Limits {
    double codeLifetime = 600;
    double lookupWindow = 60;
    int lookupsPerConnection = 10;
    int lookupsPerAddress = 30;
  };

  explicit PairingCodes(Limits limits) : limits_(limits) {}

  // A new code for `link`, replacing the link's old one. `now` is in seconds.
  std::string registerLink(const std::string& link, const std::string& owner, double now);
  // The link behind `code` while it lives.
  std::optional<std::string> lookUp(const std::string& code, double now);
  // Withdraws the code of `link` when `owner` registered it; false when there was none.
  bool revoke(const std::string& link, const std::string& owner);
  // Counts one lookup for the connection and for the address; false once either has used
  // up its lookups of the current window.
  bool allowLookup(const std::string& connection, const std::string& address, double now);
  void forgetConnection(const std::string& connection) { byConnection_.erase(connection); }

 private:
  struct Entry {
    std::string link;
    std::string owner;
    double expires = 0;
  };
  void expire(double now);
  static bool allow(std::deque<double>& times, int limit, double window, double now);

  Limits limits_;
  std::map<std::string, Entry> byCode_;
  std::map<std::string, std::string> codeOfLink_;
  std::map<std::string, std::deque<double>> byConnection_;
  std::map<std::string, std::deque<double>> byAddress_;
};

}  // namespace signaling_server
