#pragma once

// Places for screen server sessions at once, counted per key (a device, or one key for all).
// take() gives a hold on a place, or none when the key has every place already; a hold
// gives its place back when it goes, from any thread. available() tells whether take() would
// give one now, without taking it.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace server {

class SessionPlaces : public std::enable_shared_from_this<SessionPlaces> {
 public:
  explicit SessionPlaces(int perKey) : perKey_(perKey) {}

  int perKey() const { return perKey_; }
  // Null when `key` holds perKey() places.
  std::shared_ptr<void> take(const std::string& key = {});
  bool available(const std::string& key = {});

 private:
  struct Place;
  void giveBack(const std::string& key);

  const int perKey_;
  std::mutex mutex_;
  std::map<std::string, int> taken_;
};

}  // namespace server
