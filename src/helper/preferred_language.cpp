/*
 * Reads the environment anew on each call and caches nothing; an unset variable counts as empty.
 */
#include "helper/preferred_language.h"

#include <cstdlib>

namespace helper {
namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::string firstPreferredLanguage() {
  std::string locale = variable("LC_ALL");
  if (locale.empty()) locale = variable("LC_MESSAGES");
  if (locale.empty()) locale = variable("LANG");
  const std::string languages = variable("LANGUAGE");
  if (!languages.empty() && locale != "C" && locale != "POSIX") {
    // Without a colon the whole value is taken; ":zh" gives an empty entry, so the locale decides.
    const auto first = languages.substr(0, languages.find(':'));
    if (!first.empty()) return first;
  }
  return locale;
}

// Searching back from position 0 tests only the prefix.
bool prefersChinese() { return firstPreferredLanguage().rfind("zh", 0) == 0; }

}  // namespace helper
