/*
 * Keeps the list of live connections, from the host handing one over until its end is posted back.
 * A connection is served by the screen service or by the port bridge; both get the same callback,
 * which posts didDisconnect with the connection's id. Revoking a device calls its connections'
 * disconnect and forgets the device, but leaves their entries for didDisconnect to remove.
 */
#include <algorithm>

#include "helper/bridge.h"
#include "helper/helper_log.h"
#include "helper/helper_model.h"
#include "helper/helper_model_poster.h"
#include "helper/model_texts.h"
#include "tunnel/signaling/tunnel_service.h"
#include "tunnel/tunnel_connection.h"

namespace helper {

void HelperModel::didConnect(std::shared_ptr<tunnel::TunnelConnection> connection, const tunnel::PairedDevice& device,
                             std::uint16_t port) {
  const QUuid id = QUuid::createUuid();
  const bool highPerformance = connection->service() == tunnel::TunnelService::capture;
  LiveConnection live{id, device.deviceID, device.name, connection->isRelayed(), highPerformance, now(), {}};
  // Holds the poster rather than the model, so an end that comes after the model is gone is
  // dropped. As the call is queued, even an end reported before the push_back below runs once the
  // entry is listed.
  auto ended = [poster = poster_, id] { poster->post([id](HelperModel& model) { model.didDisconnect(id); }); };
  if (highPerformance) {
    if (!options_.screenService) {
      connection->cancel();
      return;
    }
    auto stop = options_.screenService(connection, [ended, connection](std::optional<std::string> failure) {
      if (failure) logLine("Zezudazudo Helper: the screen service ended: " + *failure);
      connection->cancel();
      ended();
    });
    live.disconnect = [stop, connection] {
      stop();
      connection->cancel();
    };
  } else {
    live.disconnect = Bridge::run(connection, port, ended);
  }
  connections_.push_back(std::move(live));
  lastEvent_ = highPerformance ? model_texts::connectedHighPerformance(device.name) : model_texts::connected(device.name);
  // Only a probe that found the port off replaces the text; before the first result the optional
  // is empty and the comparison false.
  if (!highPerformance && screenSharingOn_ == false) lastEvent_ = model_texts::screenSharingOff(device.name);
  emit changed();
}

void HelperModel::didDisconnect(const QUuid& id) {
  const auto found = std::find_if(connections_.begin(), connections_.end(), [&](const auto& c) { return c.id == id; });
  // A repeated end finds no entry and leaves the last event alone.
  if (found == connections_.end()) return;
  const std::string name = found->deviceName;
  std::erase_if(connections_, [&](const LiveConnection& c) { return c.id == id; });
  lastEvent_ = model_texts::disconnected(name);
  emit changed();
}

void HelperModel::revoke(const tunnel::PairedDevice& device) {
  // Ends reach connections_ through the poster, later, so the list does not change under this
  // loop.
  for (const auto& live : connections_) {
    if (live.deviceID == device.deviceID && live.disconnect) live.disconnect();
  }
  store_->remove(device.deviceID);
  reloadDevices();
}

// Points into connections_, so it holds only until that list next changes.
const LiveConnection* HelperModel::isConnected(const tunnel::PairedDevice& device) const {
  const auto found = std::find_if(connections_.begin(), connections_.end(),
                                  [&](const auto& c) { return c.deviceID == device.deviceID; });
  return found == connections_.end() ? nullptr : &*found;
}

}  // namespace helper
