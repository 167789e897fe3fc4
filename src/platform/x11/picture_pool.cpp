/*
 * Keeps the pool's bookkeeping in a State shared by the pool and the deleter of every published
 * picture, so a picture can still come back after the pool is destroyed. Pictures are made on
 * demand by take() and reused from idle afterwards.
 */
#include "platform/x11/picture_pool.h"

#include <mutex>
#include <vector>

namespace platform::x11 {

struct PicturePool::State {
  State(int w, int h, std::size_t c, std::function<void()> r)
      : width(w), height(h), capacity(c), onReturn(std::move(r)) {}
  const int width;
  const int height;
  const std::size_t capacity;
  const std::function<void()> onReturn;
  std::mutex mutex;
  std::vector<std::unique_ptr<video::Nv12Picture>> idle;
  std::size_t made = 0;
  bool open = true;
};

PicturePool::PicturePool(int width, int height, std::size_t capacity, std::function<void()> onReturn)
    : state_(std::make_shared<State>(width, height, capacity, std::move(onReturn))) {}

PicturePool::~PicturePool() {
  std::lock_guard lock(state_->mutex);
  state_->open = false;
  state_->idle.clear();
}

std::unique_ptr<video::Nv12Picture> PicturePool::take() {
  std::lock_guard lock(state_->mutex);
  if (!state_->idle.empty()) {
    auto picture = std::move(state_->idle.back());
    state_->idle.pop_back();
    return picture;
  }
  // made never falls, so a picture that was taken must be published to come back; one simply
  // deleted would still count as out.
  if (state_->made == state_->capacity) return nullptr;
  ++state_->made;
  return std::make_unique<video::Nv12Picture>(state_->width, state_->height);
}

video::Picture PicturePool::publish(std::unique_ptr<video::Nv12Picture> picture) {
  return video::Picture(picture.release(), [state = state_](const video::Nv12Picture* returned) {
    std::unique_ptr<video::Nv12Picture> owned(const_cast<video::Nv12Picture*>(returned));
    {
      // The lock ends before onReturn runs, so the callback may use the pool without deadlock.
      // With the pool closed, owned frees the picture on return.
      std::lock_guard lock(state->mutex);
      if (!state->open) return;
      state->idle.push_back(std::move(owned));
    }
    if (state->onReturn) state->onReturn();
  });
}

std::size_t PicturePool::available() const {
  std::lock_guard lock(state_->mutex);
  // With a capacity of 3, 2 made and 1 of them idle, this gives 1 + (3 - 2) = 2.
  return state_->idle.size() + (state_->capacity - state_->made);
}

}  // namespace platform::x11
