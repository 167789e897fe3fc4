#pragma once

// The one-picture mailbox between capture and the frame task: a picture put into a full
// mailbox replaces the one waiting there, so the newest always wins and nothing queues.
// Capture puts from its own thread; one consumer takes on its strand. Once finished, later
// puts are dropped and the consumer gets what was waiting, then the end.

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <optional>

#include "platform/one_shot.h"
#include "platform/video/nv12_picture.h"

namespace server {

class PictureMailbox {
 public:
  PictureMailbox() = default;
  PictureMailbox(const PictureMailbox&) = delete;
  PictureMailbox& operator=(const PictureMailbox&) = delete;

  void put(platform::video::Picture picture);
  void finish();
  // The next picture; none once finished and empty.
  boost::asio::awaitable<std::optional<platform::video::Picture>> next();

 private:
  std::mutex mutex_;
  platform::video::Picture waiting_;
  bool finished_ = false;
  platform::OneShotResolver<std::optional<platform::video::Picture>> consumer_;
};

}  // namespace server
