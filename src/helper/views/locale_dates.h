#pragma once

// Dates as the user's region writes them, in its medium date style, with or without its
// short time style. The region is the time locale (LC_ALL, LC_TIME, LANG), independent of
// the interface's language, so a Chinese interface in an English-speaking region shows
// English-style dates.

#include <string>

namespace helper {

// Seconds since 1970, in the local time zone: "Jan 5, 2026", "2026年1月5日".
std::string mediumDate(double secondsSince1970);
// "Jan 5, 2026, 3:04 PM", "2026年1月5日 15:04".
std::string mediumDateAndTime(double secondsSince1970);

}  // namespace helper
