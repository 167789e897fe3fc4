/*
 * Keeps a numbered set of open UDP sockets, where opening adds entries under rising numbers and
 * closing shuts each socket before dropping it from the map.
 */
#include "tunnel/spare_sockets.h"

#include <algorithm>

#include "tunnel/tunnel_error.h"

namespace tunnel {

std::vector<int> SpareSockets::open(int count, const Open& open) {
  std::vector<int> opened;
  for (int n = 0; n < count; ++n) {
    std::shared_ptr<UDPSocket> socket;
    try {
      // The number advances only after a success, so one whose open failed is tried again by the
      // next call.
      socket = open(next_);
    } catch (const TunnelError&) {
      break;  // those already open are used
    }
    sockets_.emplace(next_, std::move(socket));
    opened.push_back(next_);
    ++next_;
  }
  return opened;
}

UDPSocket* SpareSockets::find(int number) {
  const auto found = sockets_.find(number);
  // The pointer is borrowed; the map keeps its ownership.
  return found == sockets_.end() ? nullptr : found->second.get();
}

void SpareSockets::close(const std::vector<int>& numbers, std::optional<int> keeping) {
  for (const int number : numbers) {
    if (keeping && number == *keeping) continue;
    const auto socket = sockets_.find(number);
    // Numbers already closed are skipped, so a list may be closed twice.
    if (socket == sockets_.end()) continue;
    socket->second->close();
    sockets_.erase(socket);
  }
}

void SpareSockets::closeAll(std::optional<int> keeping) {
  for (auto socket = sockets_.begin(); socket != sockets_.end();) {
    if (keeping && socket->first == *keeping) {
      ++socket;
      continue;
    }
    socket->second->close();
    socket = sockets_.erase(socket);
  }
}

void SpareSockets::sendQueued() {
  for (auto& [number, socket] : sockets_) {
    if (socket->hasQueued()) socket->sendQueued();
  }
}

}  // namespace tunnel
