#include "helper/views/locale_dates.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace helper {
namespace {

// "de_DE.UTF-8@euro" → "de_DE"; "C" and "POSIX" are no region and read as US English.
icu::Locale timeLocale() {
  std::string name;
  for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value && *value) {
      name = value;
      break;
    }
  }
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") name = "en_US";
  return icu::Locale::createCanonical(name.c_str());
}

std::string format(double secondsSince1970, icu::DateFormat::EStyle time) {
  const icu::Locale locale = timeLocale();
  // Making a formatter loads the locale's patterns, which costs far more than formatting;
  // each thread keeps the ones it has made (a formatter is not for sharing between threads).
  thread_local std::map<std::pair<std::string, int>, std::unique_ptr<icu::DateFormat>> formatters;
  auto& formatter = formatters[{locale.getName(), static_cast<int>(time)}];
  if (!formatter) {
    formatter.reset(time == icu::DateFormat::kNone
                        ? icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, locale)
                        : icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, time, locale));
  }
  if (!formatter) return {};
  icu::UnicodeString text;
  formatter->format(secondsSince1970 * 1000.0, text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string mediumDate(double secondsSince1970) { return format(secondsSince1970, icu::DateFormat::kNone); }

std::string mediumDateAndTime(double secondsSince1970) { return format(secondsSince1970, icu::DateFormat::kShort); }

}  // namespace helper
