#include "server/desktop/display_input.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <type_traits>
#include <utility>

#include "platform/x11/xtest_injector.h"

namespace server {

namespace {

// The poster of one lane: the display's injector, with the lane's moves noted and its
// characters that wait for a spare keycode dropped once its session has ended.
class LanePoster : public DesktopPoster {
 public:
  using WaitUnlessEnded = std::function<bool(std::chrono::steady_clock::duration)>;

  LanePoster(platform::x11::XTestInjector& injector, DisplayInput::OnMove onMove, WaitUnlessEnded waitUnlessEnded)
      : injector_(injector), onMove_(std::move(onMove)), waitUnlessEnded_(std::move(waitUnlessEnded)) {}

  void move(int x, int y) override {
    if (onMove_) onMove_({static_cast<double>(x), static_cast<double>(y)});
    injector_.move(x, y);
  }
  void button(int button, bool down, int) override { injector_.button(button, down); }
  void key(std::uint8_t keycode, bool down) override { injector_.key(keycode, down); }
  std::optional<KeyStroke> find(std::uint32_t keysym) override {
    auto stroke = injector_.find(keysym);
    if (!stroke) return std::nullopt;
    return KeyStroke{stroke->keycode, stroke->shift, stroke->levelThreeKey};
  }
  bool type(std::uint32_t keysym) override {
    // A character that must wait for a keycode to bind it to is dropped once its session
    // has ended, also while it waits; handled all the same, so that no key of the table
    // stands in for it.
    const auto wait = injector_.rebindWait(keysym);
    if (wait > std::chrono::steady_clock::duration{} && !waitUnlessEnded_(wait)) {
      typingDropped = true;
      return true;
    }
    return injector_.type(keysym);
  }
  void flush() override { injector_.flush(); }

  bool typingDropped = false;  // until the release at the session's end

 private:
  platform::x11::XTestInjector& injector_;
  DisplayInput::OnMove onMove_;
  WaitUnlessEnded waitUnlessEnded_;
};

// The inputs open now, by display name: a weak hold, so that the last session's end closes
// its display's input.
struct OpenInputs {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<DisplayInput>> byDisplay;
};

OpenInputs& openInputs() {
  static OpenInputs inputs;
  return inputs;
}

}  // namespace

struct DisplayInput::LaneState {
  // Under the display's mutex.
  std::deque<Item> queue;
  std::uint64_t queued = 0;
  std::uint64_t posted = 0;
  // The release at the session's end, before which a character that waits for a spare
  // keycode is dropped with the keys after it.
  std::uint64_t typingEndsAt = 0;
  std::optional<platform::OneShotResolver<void>> roomWaiter;  // the server, until there is room

  // The input thread alone.
  std::unique_ptr<LanePoster> poster;
  std::optional<DesktopInput> input;
};

std::shared_ptr<DisplayInput> DisplayInput::open(const std::string& display) {
  std::string name = display;
  if (name.empty()) {
    const char* variable = std::getenv("DISPLAY");
    name = variable ? variable : "";
  }
  // Held while a first session opens the display, so that a second one at the same time
  // shares its connection instead of making one of its own.
  OpenInputs& inputs = openInputs();
  std::lock_guard lock(inputs.mutex);
  // One that lost its X server (a server started anew on that display) takes no input.
  if (auto open = inputs.byDisplay[name].lock(); open && !open->injector_->broken()) return open;
  auto input = std::shared_ptr<DisplayInput>(new DisplayInput(platform::x11::XTestInjector::open(name)));
  inputs.byDisplay[name] = input;
  for (auto it = inputs.byDisplay.begin(); it != inputs.byDisplay.end();) {
    it = it->second.expired() ? inputs.byDisplay.erase(it) : std::next(it);
  }
  return input;
}

DisplayInput::DisplayInput(std::unique_ptr<platform::x11::XTestInjector> injector) : injector_(std::move(injector)) {
  thread_ = std::thread([this] { inject(); });
}

DisplayInput::~DisplayInput() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  work_.notify_all();
  thread_.join();
}

std::unique_ptr<DisplayInput::Lane> DisplayInput::join(OnMove onMove) {
  auto state = std::make_shared<LaneState>();
  LaneState* lane = state.get();
  state->poster = std::make_unique<LanePoster>(*injector_, std::move(onMove),
                                               [this, lane](auto wait) { return waitUnlessEnded(*lane, wait); });
  state->input.emplace(*state->poster);
  {
    std::lock_guard lock(mutex_);
    lanes_.push_back(state);
  }
  return std::unique_ptr<Lane>(new Lane(shared_from_this(), std::move(state)));
}

DisplayInput::Lane::~Lane() {
  display_->endTyping(*state_);
  display_->leave(state_);
}

void DisplayInput::Lane::add(Event event) {
  std::visit([this](auto& e) { display_->add(*state_, std::move(e)); }, event);
}

void DisplayInput::Lane::endTyping() { display_->endTyping(*state_); }

bool DisplayInput::Lane::hasRoom() const { return display_->hasRoom(*state_); }

boost::asio::awaitable<void> DisplayInput::Lane::ready() { return display_->ready(*state_); }

void DisplayInput::add(LaneState& lane, Item item) {
  bool wasIdle = false;
  {
    std::lock_guard lock(mutex_);
    wasIdle = pending_ == 0;
    lane.queue.push_back(std::move(item));
    ++lane.queued;
    ++pending_;
  }
  // The input thread waits for events only when no lane has any, so a flood costs one wake,
  // not one an event.
  if (wasIdle) work_.notify_all();
}

void DisplayInput::endTyping(LaneState& lane) {
  std::optional<platform::OneShotResolver<void>> room;
  {
    std::lock_guard lock(mutex_);
    lane.queue.push_back(Release{});
    lane.typingEndsAt = ++lane.queued;
    ++pending_;
    // What is left posts quickly now.
    room = std::exchange(lane.roomWaiter, std::nullopt);
  }
  work_.notify_all();
  if (room) room->resolve();
}

void DisplayInput::leave(const std::shared_ptr<LaneState>& lane) {
  std::vector<platform::OneShotResolver<void>> rooms;
  {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return lane->posted == lane->queued; });
    auto it = std::find(lanes_.begin(), lanes_.end(), lane);
    if (next_ == it) ++next_;
    lanes_.erase(it);
    // The others' shares have grown.
    for (const auto& other : lanes_) {
      if (other->roomWaiter && other->queued - other->posted <= share() / 2) {
        rooms.push_back(*std::exchange(other->roomWaiter, std::nullopt));
      }
    }
  }
  for (const auto& room : rooms) room.resolve();
}

std::size_t DisplayInput::share() const { return kQueuedInput / std::max<std::size_t>(1, lanes_.size()); }

bool DisplayInput::hasRoom(const LaneState& lane) const {
  std::lock_guard lock(mutex_);
  return lane.queued - lane.posted < share();
}

boost::asio::awaitable<void> DisplayInput::ready(LaneState& lane) {
  std::optional<platform::OneShot<void>> room;
  {
    std::lock_guard lock(mutex_);
    // A release still queued lets what is left post quickly.
    if (lane.queued - lane.posted >= share() && lane.typingEndsAt <= lane.posted) {
      auto [waiter, resolver] = platform::makeOneShot<void>();
      lane.roomWaiter = std::move(resolver);
      room.emplace(std::move(waiter));
    }
  }
  if (room) co_await room->wait();
}

void DisplayInput::inject() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_.wait(lock, [&] { return quit_ || pending_ > 0; });
    if (pending_ == 0) return;
    // A lane whose session has ended first: what it has left posts quickly, and its end
    // waits for it. Otherwise one event of each lane in turn.
    auto ending = std::find_if(lanes_.begin(), lanes_.end(), [](const auto& l) { return l->typingEndsAt > l->posted; });
    if (ending == lanes_.end()) {
      if (next_ == lanes_.end()) next_ = lanes_.begin();
      while ((*next_)->queue.empty()) {
        if (++next_ == lanes_.end()) next_ = lanes_.begin();
      }
      ending = next_++;
    }
    const std::shared_ptr<LaneState> lane = *ending;
    const Item item = std::move(lane->queue.front());
    lane->queue.pop_front();
    --pending_;
    lock.unlock();
    post(*lane, item);
    lock.lock();
    ++lane->posted;
    // Half the share free, so that a client held back is not woken for every event.
    std::optional<platform::OneShotResolver<void>> room;
    if (lane->roomWaiter && lane->queued - lane->posted <= share() / 2) room = std::exchange(lane->roomWaiter, std::nullopt);
    if (lane->posted == lane->queued) drained_.notify_all();
    if (room) {
      lock.unlock();
      room->resolve();
      lock.lock();
    }
  }
}

void DisplayInput::post(LaneState& lane, const Item& item) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, PointerEvent>) {
          lane.input->pointer(e.at, e.buttons, e.time);
        } else if constexpr (std::is_same_v<E, ScrollEvent>) {
          lane.input->scroll(e.at, e.by, e.phase);
        } else if constexpr (std::is_same_v<E, KeyEvent>) {
          // Once a character was dropped, the keys after it up to the release go too: what
          // is typed of a session that ended is what it sent, up to a point.
          if (!lane.poster->typingDropped) lane.input->key(e.keysym, e.down);
        } else {
          lane.poster->typingDropped = false;
          lane.input->releaseAll();
          // Another session typing on meanwhile binds what it needs anew.
          injector_->restore();
        }
      },
      item);
}

bool DisplayInput::waitUnlessEnded(LaneState& lane, std::chrono::steady_clock::duration wait) {
  std::unique_lock lock(mutex_);
  // The event being posted is the one after those done.
  return !work_.wait_for(lock, wait, [&] { return lane.posted + 1 < lane.typingEndsAt; });
}

}  // namespace server
