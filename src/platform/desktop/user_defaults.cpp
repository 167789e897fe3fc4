/*
 * Reads and writes one INI settings file through QSettings objects that live for a single call.
 * The readers turn a missing or unsuitable value into an empty result, 0 or false. Both setters go
 * through setValue(), which makes the folder first and reports failure by its return value.
 */
#include "platform/desktop/user_defaults.h"

#include <QSettings>
#include <QString>
#include <QVariant>

#include "platform/atomic_file.h"
#include "platform/xdg_directories.h"

namespace platform {
namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

UserDefaults::UserDefaults(std::string identifier) : identifier_(std::move(identifier)) {}

std::filesystem::path UserDefaults::path() const { return configHome() / (identifier_ + ".conf"); }

std::optional<std::string> UserDefaults::string(const std::string& key) const {
  const QSettings settings(qt(path().string()), QSettings::IniFormat);
  const QVariant value = settings.value(qt(key));
  // A value holding a comma is read back as a list: that is not one text.
  if (!value.isValid() || value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString().toStdString();
}

long long UserDefaults::integer(const std::string& key) const {
  const QSettings settings(qt(path().string()), QSettings::IniFormat);
  bool ok = false;
  // The whole text must be a number: "12" gives 12, while "12abc" sets ok to false and so gives 0.
  const long long number = settings.value(qt(key)).toLongLong(&ok);
  return ok ? number : 0;
}

bool UserDefaults::boolean(const std::string& key) const {
  const QSettings settings(qt(path().string()), QSettings::IniFormat);
  const QVariant value = settings.value(qt(key));
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  // The INI form keeps a Boolean as text, so " TRUE " and "1" count as true here, while "yes" and
  // "2" count as false.
  const QString text = value.toString().trimmed().toLower();
  return text == QLatin1String("true") || text == QLatin1String("1");
}

bool UserDefaults::setBoolean(const std::string& key, bool value) const { return setValue(key, value); }

bool UserDefaults::setString(const std::string& key, const std::string& value) const {
  return setValue(key, qt(value));
}

bool UserDefaults::setValue(const std::string& key, const QVariant& value) const {
  try {
    createDirectories(path().parent_path(), 0700);
  } catch (const std::system_error&) {
    return false;
  }
  QSettings settings(qt(path().string()), QSettings::IniFormat);
  settings.setValue(qt(key), value);
  // Writes the file now; otherwise that could wait for the destructor, after status() had already
  // been read.
  settings.sync();
  return settings.status() == QSettings::NoError;
}

}  // namespace platform
