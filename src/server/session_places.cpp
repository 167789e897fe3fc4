/*
 * Counts the holds on each key under one mutex. take() raises the count and returns a Place behind
 * a shared_ptr<void>; when its last copy goes, the destructor calls giveBack(), which lowers the
 * count. The object must itself be owned by a shared_ptr, as take() calls shared_from_this().
 */
#include "server/session_places.h"

namespace server {

// The strong pointer keeps the counter alive until the last hold is gone. Copying is forbidden
// because each Place stands for one count and gives it back once.
struct SessionPlaces::Place {
  Place(std::shared_ptr<SessionPlaces> places, std::string key) : places(std::move(places)), key(std::move(key)) {}
  ~Place() { places->giveBack(key); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  const std::shared_ptr<SessionPlaces> places;
  const std::string key;
};

std::shared_ptr<void> SessionPlaces::take(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    const auto found = taken_.find(key);
    if (found == taken_.end()) {
      if (perKey_ < 1) return nullptr;
      taken_.emplace(key, 1);
    } else {
      if (found->second >= perKey_) return nullptr;
      ++found->second;
    }
  }
  return std::make_shared<Place>(shared_from_this(), key);
}

// The answer can be out of date once the lock is released, so only the result of take() decides.
bool SessionPlaces::available(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = taken_.find(key);
  return found == taken_.end() ? perKey_ >= 1 : found->second < perKey_;
}

void SessionPlaces::giveBack(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = taken_.find(key);
  // The entry goes with its last hold, so the map does not grow with keys no longer in use.
  if (found != taken_.end() && --found->second <= 0) taken_.erase(found);
}

}  // namespace server
