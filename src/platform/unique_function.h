/*
 * Keeps a callable in a heap-allocated Model behind the Concept interface, whose virtual call
 * forwards the arguments to it. Moving a UniqueFunction hands over the pointer, so the callable
 * itself stays where it is and the source becomes empty.
 */
#pragma once

// A move-only type-erased callable: completion handlers of Asio are move-only, so
// std::function cannot hold them.

#include <memory>
#include <type_traits>
#include <utility>

namespace platform {

template <typename Signature>
class UniqueFunction;

template <typename R, typename... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;
  UniqueFunction(std::nullptr_t) {}

  // Without the constraint, a non-const UniqueFunction lvalue would match this template better
  // than the deleted copy constructor.
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
  UniqueFunction(F&& f) : callable_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}

  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

  explicit operator bool() const { return callable_ != nullptr; }

  // Needs a callable to be held: nothing checks for an empty one here, so test operator bool
  // first.
  R operator()(Args... args) { return callable_->call(std::forward<Args>(args)...); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual R call(Args... args) = 0;
  };
  template <typename F>
  struct Model final : Concept {
    explicit Model(F&& f) : function(std::move(f)) {}
    explicit Model(const F& f) : function(f) {}
    R call(Args... args) override { return function(std::forward<Args>(args)...); }
    F function;
  };
  std::unique_ptr<Concept> callable_;
};

}  // namespace platform
