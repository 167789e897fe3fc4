#pragma once

// The helper's interface speaks English or Chinese: Chinese when the user's first preferred
// language begins with "zh". Decided at each use from the environment, as gettext reads it:
// LANGUAGE's first entry unless the messages locale is "C" or "POSIX", else the first set
// of LC_ALL, LC_MESSAGES and LANG.

#include <string>

namespace helper {

// "zh_CN", "en_GB.UTF-8", "C"; empty when nothing is set.
std::string firstPreferredLanguage();
bool prefersChinese();

// The English or the Chinese form, as chosen now.
inline std::string localized(const std::string& english, const std::string& chinese) {
  return prefersChinese() ? chinese : english;
}

}  // namespace helper
