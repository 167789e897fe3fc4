/*
 * Hands a picture straight to a consumer suspended in next(), or keeps it in the single slot; both
 * are decided under one mutex, so a waiting consumer and a waiting picture never coexist.
 */
#include "server/picture_mailbox.h"

namespace server {

using platform::video::Picture;

void PictureMailbox::put(Picture picture) {
  platform::OneShotResolver<std::optional<Picture>> consumer;
  Picture replaced;  // released outside the lock: its deleter may return it to a pool
  {
    std::lock_guard lock(mutex_);
    if (finished_ || !picture) return;
    if (!consumer_) {
      replaced = std::move(waiting_);
      waiting_ = std::move(picture);
      return;
    }
    consumer = std::move(consumer_);
    // Left empty so that the next put stores its picture instead of resolving the same wait twice.
    consumer_ = {};
  }
  consumer.resolve(std::optional<Picture>(std::move(picture)));
}

void PictureMailbox::finish() {
  platform::OneShotResolver<std::optional<Picture>> consumer;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    consumer = std::move(consumer_);
    consumer_ = {};
  }
  if (consumer) consumer.resolve(std::nullopt);
}

boost::asio::awaitable<std::optional<Picture>> PictureMailbox::next() {
  auto [wait, resolver] = platform::makeOneShot<std::optional<Picture>>();
  {
    std::lock_guard lock(mutex_);
    // Checked before finished_, so a picture put before finish() is still delivered.
    if (waiting_) {
      Picture picture = std::move(waiting_);
      waiting_.reset();
      co_return std::optional<Picture>(std::move(picture));
    }
    if (finished_) co_return std::nullopt;
    consumer_ = std::move(resolver);
  }
  // Awaited outside the lock, since put() and finish() need the mutex to reach the resolver.
  co_return co_await wait.wait();
}

}  // namespace server
