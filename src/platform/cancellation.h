#pragma once

// The error a cancelled operation ends with: Asio's own "operation aborted", so that a
// cancellation reads the same whether Asio or our code noticed it.

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace platform {

inline boost::system::system_error cancellationError() {
  return boost::system::system_error(boost::asio::error::operation_aborted);
}

inline bool isCancellation(const std::exception& error) {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
  return system && system->code() == boost::asio::error::operation_aborted;
}

}  // namespace platform
