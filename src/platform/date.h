#pragma once

// A point in wall-clock time as stored records write dates: seconds since 1 January 2001
// 00:00:00 UTC as a double. Holding that number itself, rather than converting to and
// from 1970, keeps a date that is read and written again exact to the bit.

#include <compare>
#include <cstddef>
#include <functional>

#include "platform/clocks.h"

namespace platform {

struct Date {
  double secondsSince2001 = 0;

  static Date now() { return fromSecondsSince1970(wallTime()); }
  static Date fromSecondsSince1970(double seconds) { return {seconds - kSecondsFrom1970To2001}; }
  double secondsSince1970() const { return secondsSince2001 + kSecondsFrom1970To2001; }

  friend auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace platform

template <>
struct std::hash<platform::Date> {
  std::size_t operator()(const platform::Date& date) const noexcept {
    return std::hash<double>{}(date.secondsSince2001);
  }
};
