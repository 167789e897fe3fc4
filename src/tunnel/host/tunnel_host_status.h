#pragma once

// Where the tunnel host's signaling session stands, as its owner shows it. The offline
// reason "replaced" means that another copy of the program logged in with the same
// identity; every other reason is a text for display.

#include <ostream>
#include <string>

namespace tunnel {

struct TunnelHostStatus {
  enum class Case { offline, connecting, online };

  Case kind = Case::offline;
  std::string reason;  // offline only

  static TunnelHostStatus offline(std::string reason) { return {Case::offline, std::move(reason)}; }
  static TunnelHostStatus connecting() { return {Case::connecting, {}}; }
  static TunnelHostStatus online() { return {Case::online, {}}; }

  friend bool operator==(const TunnelHostStatus& a, const TunnelHostStatus& b) {
    return a.kind == b.kind && (a.kind != Case::offline || a.reason == b.reason);
  }
  friend std::ostream& operator<<(std::ostream& out, const TunnelHostStatus& status) {
    switch (status.kind) {
      case Case::offline: return out << "offline(" << status.reason << ")";
      case Case::connecting: return out << "connecting";
      case Case::online: return out << "online";
    }
    return out;
  }
};

}  // namespace tunnel
