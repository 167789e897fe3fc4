#pragma once

// A yes-or-no answer raced against a time limit. The answer and the limit run as two tasks
// that meet only through a Once: the first to finish decides, and neither cancels the
// other. After the limit the answer's task keeps running until the answer comes and is
// then ignored; after an early answer the timer still runs out and loses its claim. The
// caller is resumed exactly once, on its own executor.

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace tunnel {

using Decision = std::function<boost::asio::awaitable<bool>()>;

// The answer of `body`, or false when `seconds` pass first. A body that fails counts as a
// no at once.
boost::asio::awaitable<bool> decideWithin(double seconds, Decision body);

}  // namespace tunnel
