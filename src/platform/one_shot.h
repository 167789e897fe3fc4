#pragma once

// A one-shot completion. The waiter suspends in wait(); the first resolve() or fail() wins
// and later ones do nothing. The waiter is always resumed by posting to its own executor,
// never inline inside the resolver, so a resolver may hold its own state consistent while
// it resolves. When every copy of the resolver is gone unresolved, the waiter fails with
// the error given at creation: no waiter is left suspended.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/unique_function.h"

namespace platform {

template <typename T>
class OneShot;

// The default error of an abandoned one-shot completion.
class AbandonedCompletion : public std::logic_error {
 public:
  AbandonedCompletion() : std::logic_error("the operation was abandoned before it completed") {}
};

namespace detail {

template <typename T>
using OneShotValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
class OneShotState {
 public:
  using Value = OneShotValue<T>;
  using Handler = UniqueFunction<void(std::exception_ptr, std::optional<Value>)>;

  explicit OneShotState(std::exception_ptr abandoned) : abandoned_(std::move(abandoned)) {}

  bool complete(std::exception_ptr error, std::optional<Value> value) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      done_ = true;
      if (handler_) {
        handler = std::move(handler_);
      } else {
        error_ = std::move(error);
        value_ = std::move(value);
        return true;
      }
    }
    handler(std::move(error), std::move(value));
    return true;
  }

  void abandon() { complete(abandoned_, std::nullopt); }

  bool done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

  void attach(Handler handler) {
    {
      std::lock_guard lock(mutex_);
      if (!done_) {
        handler_ = std::move(handler);
        return;
      }
    }
    handler(std::move(error_), std::move(value_));
  }

 private:
  mutable std::mutex mutex_;
  bool done_ = false;
  std::exception_ptr error_;
  std::optional<Value> value_;
  Handler handler_;
  std::exception_ptr abandoned_;
};

template <typename T>
struct OneShotToken {
  explicit OneShotToken(std::shared_ptr<OneShotState<T>> s) : state(std::move(s)) {}
  ~OneShotToken() { state->abandon(); }
  OneShotToken(const OneShotToken&) = delete;
  OneShotToken& operator=(const OneShotToken&) = delete;
  std::shared_ptr<OneShotState<T>> state;
};

}  // namespace detail

template <typename T>
class OneShotResolver {
 public:
  using Value = detail::OneShotValue<T>;

  OneShotResolver() = default;

  // The value is taken as T itself: a deduced type would let resolve(std::nullopt) of an
  // optional result leave the completion with no value at all rather than an empty one.
  template <typename U = T, typename = std::enable_if_t<!std::is_void_v<U>>>
  bool resolve(std::type_identity_t<U> value) const {
    return token_ && token_->state->complete(nullptr, std::optional<Value>(std::in_place, std::move(value)));
  }
  template <typename U = T, typename = std::enable_if_t<std::is_void_v<U>>>
  bool resolve() const {
    return token_ && token_->state->complete(nullptr, std::optional<Value>(std::in_place));
  }
  bool fail(std::exception_ptr error) const { return token_ && token_->state->complete(std::move(error), std::nullopt); }
  template <typename E>
  bool fail(E error) const {
    return fail(std::make_exception_ptr(std::move(error)));
  }
  bool done() const { return !token_ || token_->state->done(); }
  explicit operator bool() const { return token_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<OneShot<U>, OneShotResolver<U>> makeOneShot(std::exception_ptr);
  explicit OneShotResolver(std::shared_ptr<detail::OneShotState<T>> state)
      : token_(std::make_shared<detail::OneShotToken<T>>(std::move(state))) {}
  std::shared_ptr<detail::OneShotToken<T>> token_;
};

template <typename T>
class OneShot {
 public:
  using Value = detail::OneShotValue<T>;

  OneShot(OneShot&&) noexcept = default;
  OneShot& operator=(OneShot&&) noexcept = default;

  // Suspends until the completion is resolved; call at most once.
  boost::asio::awaitable<T> wait() {
    // The initiation is a named local: GCC 12 destroys some temporaries of a co_await
    // expression twice, which would release the shared state one time too many.
    Initiation initiation{std::move(state_)};
    auto result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                       void(std::exception_ptr, std::optional<Value>)>(
        std::move(initiation), boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
  }

 private:
  struct Initiation {
    std::shared_ptr<detail::OneShotState<T>> state;
    template <typename Handler>
    void operator()(Handler handler) {
      auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
      state->attach([handler = std::move(handler), work = std::move(work)](std::exception_ptr error,
                                                                           std::optional<Value> value) mutable {
        // The posted function takes the tracked work with it. The function left behind dies
        // on the resolver's thread, which may be a detached one that outlives the executor's
        // context: it must hold nothing of that context once the answer is posted. The post
        // itself holds copies of the executor until it returns, and the last copy of a
        // strand reaches into its context as it goes; so the answer waits until the
        // resolver's thread has let go of them, which it does at once: the answer goes in
        // a box of its own, so that no code of the value's runs in between.
        auto released = std::make_shared<std::atomic<bool>>(false);
        auto answer = std::make_unique<std::pair<std::exception_ptr, std::optional<Value>>>(std::move(error),
                                                                                            std::move(value));
        {
          auto target = boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
          boost::asio::post(target, [handler = std::move(handler), work = std::move(work), answer = std::move(answer),
                                     released]() mutable {
            released->wait(false);
            std::move(handler)(std::move(answer->first), std::move(answer->second));
          });
        }
        released->store(true);
        released->notify_one();
      });
    }
  };

  template <typename U>
  friend std::pair<OneShot<U>, OneShotResolver<U>> makeOneShot(std::exception_ptr);
  explicit OneShot(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShot<T>, OneShotResolver<T>> makeOneShot(
    std::exception_ptr abandoned = std::make_exception_ptr(AbandonedCompletion())) {
  auto state = std::make_shared<detail::OneShotState<T>>(std::move(abandoned));
  return {OneShot<T>(state), OneShotResolver<T>(state)};
}

// Runs `work(resolver)` on `executor` (a strand, say) and waits for the resolver there.
// The caller continues on its own executor.
template <typename T, typename Executor, typename Work>
boost::asio::awaitable<T> callOn(const Executor& executor, Work work,
                                 std::exception_ptr abandoned = std::make_exception_ptr(AbandonedCompletion())) {
  auto [waiter, resolver] = makeOneShot<T>(std::move(abandoned));
  boost::asio::post(executor, [work = std::move(work), resolver = std::move(resolver)]() mutable {
    try {
      work(resolver);
    } catch (...) {
      resolver.fail(std::current_exception());
    }
  });
  co_return co_await waiter.wait();
}

}  // namespace platform
