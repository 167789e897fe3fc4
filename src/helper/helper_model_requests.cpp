#include <QTimer>

#include <algorithm>

#include "helper/helper_environment.h"
#include "helper/helper_model.h"
#include "helper/model_texts.h"
#include "tunnel/signaling/tunnel_service.h"

namespace helper {

void HelperModel::ask(const tunnel::PairedDevice& device, platform::OneShotResolver<bool> resolver) {
  // The automation hook: read anew at every request.
  if (environmentPresent(kHelperHomeVariable)) {
    if (auto answer = environmentValue(kAutoAnswerVariable)) {
      resolver.resolve(*answer == "accept");
      return;
    }
  }
  // A device has one open request, so that a controller that offers again and again leaves
  // one window on the desktop rather than one per offer. The older offer is declined
  // without a text: the user did not decline it, and its window gives way to the newer.
  const auto open = std::find_if(requests_.begin(), requests_.end(),
                                 [&](const ConnectionRequest& r) { return r.device.deviceID == device.deviceID; });
  if (open != requests_.end()) {
    const QUuid replaced = open->id;
    if (auto withdrawn = withdraw(replaced)) withdrawn->resolver.resolve(false);
  }
  ConnectionRequest request{QUuid::createUuid(), device, now() + options_.requestLifetime};
  answers_[request.id] = std::move(resolver);
  requests_.push_back(request);
  emit changed();
  if (options_.windows) options_.windows->showRequest(request);
  const double left = std::max(0.0, request.expires - now());
  // A precise timer: Qt lets a coarse one of this length be seconds late.
  QTimer::singleShot(static_cast<int>(left * 1000), Qt::PreciseTimer, this,
                     [this, id = request.id] { answer(id, false, false, true); });
}

std::optional<HelperModel::Withdrawn> HelperModel::withdraw(const QUuid& id) {
  const auto pending = answers_.find(id);
  if (pending == answers_.end()) return std::nullopt;
  Withdrawn withdrawn{std::move(pending->second), std::nullopt};
  answers_.erase(pending);
  const auto found = std::find_if(requests_.begin(), requests_.end(), [&](const auto& r) { return r.id == id; });
  if (found != requests_.end()) withdrawn.request = *found;
  std::erase_if(requests_, [&](const ConnectionRequest& r) { return r.id == id; });
  if (options_.windows) options_.windows->closeRequest(id);
  return withdrawn;
}

void HelperModel::answer(const QUuid& id, bool accept, bool remember, bool expired) {
  auto withdrawn = withdraw(id);
  if (!withdrawn) return;
  const auto& request = withdrawn->request;
  if (request) {
    if (!accept) {
      lastEvent_ = expired ? model_texts::expired(request->device.name) : model_texts::declined(request->device.name);
    } else if (remember) {
      store_->setAcceptsAutomatically(request->device.deviceID, true);
      reloadDevices();
    }
  }
  emit changed();
  withdrawn->resolver.resolve(accept);
}

void HelperModel::capturePermissionMissing(const std::string& reason) {
  refreshPermissions();
  lastEvent_ = reason == tunnel::TunnelService::Unavailable::needsAccessibility ? model_texts::needsAccessibility()
                                                                               : model_texts::needsScreenRecording();
  emit changed();
  if (options_.windows) options_.windows->showMain();
}

}  // namespace helper
