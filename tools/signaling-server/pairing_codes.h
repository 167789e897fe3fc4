#pragma once

// The server's table of pairing codes: nine random digits per registered link, one code per
// link, each living a fixed time, a few per owner (a device registering more withdraws its
// oldest), and links no longer than an invitation's link can sensibly be, so that one device
// cannot fill the server's memory; and the limits on lookups, which keep a 30-bit code
// space from being searched.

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
    std::size_t codesPerOwner = 4;
    std::size_t maxLinkSize = 4096;
  };

  explicit PairingCodes(Limits limits) : limits_(limits) {}

  // A new code for `link`, replacing the link's old one and, past the owner's limit, the
  // owner's oldest. None for a link longer than the limit. `now` is in seconds.
  std::optional<std::string> registerLink(const std::string& link, const std::string& owner, double now);
  // The link behind `code` while it lives.
  std::optional<std::string> lookUp(const std::string& code, double now);
  // Withdraws the code of `link` when `owner` registered it; false when there was none.
  bool revoke(const std::string& link, const std::string& owner);
  // Counts one lookup for the connection and for the address; false once either has used
  // up its lookups of the current window.
  bool allowLookup(const std::string& connection, const std::string& address, double now);
  void forgetConnection(const std::string& connection) { byConnection_.erase(connection); }
  std::size_t size() const { return byCode_.size(); }

 private:
  struct Entry {
    std::string link;
    std::string owner;
    double expires = 0;
  };
  void expire(double now);
  void erase(std::map<std::string, Entry>::iterator entry);
  static bool allow(std::deque<double>& times, int limit, double window, double now);

  Limits limits_;
  std::map<std::string, Entry> byCode_;
  std::map<std::string, std::string> codeOfLink_;
  // Each owner's codes, oldest first.
  std::map<std::string, std::deque<std::string>> codesOfOwner_;
  std::map<std::string, std::deque<double>> byConnection_;
  std::map<std::string, std::deque<double>> byAddress_;
};

}  // namespace signaling_server
