#pragma once

// A program's entry in the desktop's autostart folder, "$XDG_CONFIG_HOME/autostart/
// <identifier>.desktop", which desktop sessions run at login. The entry is enabled while
// the file exists and neither hides it nor turns it off.

#include <filesystem>
#include <string>

namespace platform {

class AutostartEntry {
 public:
  explicit AutostartEntry(std::string identifier);

  std::filesystem::path path() const;
  bool enabled() const;
  // Writes the entry whole, starting `executable` with `argument`. Throws std::system_error.
  void enable(const std::string& name, const std::filesystem::path& executable, const std::string& argument) const;
  // Removes the entry; one that is not there counts as removed. Throws std::system_error.
  void disable() const;

  // One argument of an Exec line, quoted where the desktop entry rules ask for it.
  static std::string execArgument(const std::string& text);

 private:
  std::string identifier_;
};

}  // namespace platform
