#pragma once

// The application's user defaults: one settings file per application identifier, in the
// INI form that Qt's settings read and write, at "$XDG_CONFIG_HOME/<identifier>.conf".
// Every read opens the file afresh, so that a value changed by another program counts at
// the next lookup. Distinct values may be used on distinct threads at once.

#include <filesystem>
#include <optional>
#include <string>

class QVariant;

namespace platform {

class UserDefaults {
 public:
  explicit UserDefaults(std::string identifier);

  // The file of the identifier under the current XDG config folder.
  std::filesystem::path path() const;

  // None when the key is absent or its value is not a single text.
  std::optional<std::string> string(const std::string& key) const;
  // The value read as a whole number; 0 when absent or not a number.
  long long integer(const std::string& key) const;
  // False when absent or not a Boolean.
  bool boolean(const std::string& key) const;
  // False when the file could not be written.
  bool setBoolean(const std::string& key, bool value) const;
  bool setString(const std::string& key, const std::string& value) const;

 private:
  bool setValue(const std::string& key, const QVariant& value) const;

  std::string identifier_;
};

}  // namespace platform
