#include "helper/helper_store.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "helper/helper_environment.h"
#include "platform/atomic_file.h"
#include "platform/xdg_directories.h"

namespace helper {
namespace {

enum class ReadResult { missing, decoded, damaged };

// Reads and decodes one JSON file into `value`; a file that is there but does not read or
// decode leaves `value` as it was.
template <typename T>
ReadResult readJsonFile(const std::filesystem::path& path, T& value) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return error ? ReadResult::damaged : ReadResult::missing;
  std::ifstream in(path, std::ios::binary);
  if (!in) return ReadResult::damaged;
  const std::string text(std::istreambuf_iterator<char>(in), {});
  try {
    value = nlohmann::json::parse(text).get<T>();
    return ReadResult::decoded;
  } catch (const std::exception&) {
    return ReadResult::damaged;
  }
}

// "<name>.damaged", or "<name>.damaged-2" and on when that is taken.
std::filesystem::path asideName(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path candidate = path.string() + ".damaged";
  for (int n = 2; std::filesystem::exists(candidate, error); ++n) {
    candidate = path.string() + ".damaged-" + std::to_string(n);
  }
  return candidate;
}

}  // namespace

std::string storedJsonText(const nlohmann::json& json) {
  const std::string compact = tunnel::json_fields::text(json);
  // A slash can only stand inside a string in JSON text, so each one is escaped.
  std::string text;
  text.reserve(compact.size() + 8);
  for (const char c : compact) {
    if (c == '/') text += '\\';
    text += c;
  }
  return text;
}

HelperStore::HelperStore(HelperStoreOptions options)
    : wallClock_(options.wallClock ? std::move(options.wallClock) : platform::Clock(platform::wallTime)) {
  const auto home = environmentValue(kHelperHomeVariable);
  if (home && !home->empty()) {
    directory_ = std::filesystem::absolute(*home);
    filesOnly_ = true;
  } else {
    directory_ = platform::dataHome() / kFolderName;
  }
  try {
    platform::createDirectories(directory_, 0700);
  } catch (const std::system_error&) {
    // Every save then fails and the helper works from memory.
  }
  devicesFile_.keepAside = readJsonFile(directory_ / kPairedDevicesFile, devices_) == ReadResult::damaged;
  if (devicesFile_.keepAside) devices_.clear();
  settingsFile_.keepAside = readJsonFile(directory_ / kDeviceSettingsFile, deviceSettings_) == ReadResult::damaged;
  if (settingsFile_.keepAside) deviceSettings_ = {};
}

void HelperStore::save(SavedFile& file, const std::string& text, std::uint64_t change) {
  std::lock_guard guard(file.mutex);
  if (change <= file.written) return;
  const auto path = directory_ / file.name;
  std::error_code error;
  if (file.keepAside) {
    if (std::filesystem::exists(path, error)) {
      std::filesystem::rename(path, asideName(path), error);
      // Not replaced while its content could not be kept.
      if (error) return;
    }
    file.keepAside = false;
  }
  try {
    platform::writeFileAtomically(path, platform::view(text), 0600);
    file.written = change;
  } catch (const std::system_error&) {
    // The next save writes the whole state again.
  }
}

void HelperStore::add(const tunnel::PairedDevice& device) {
  std::vector<tunnel::PairedDevice> copy;
  std::uint64_t change = 0;
  {
    std::lock_guard guard(lock_);
    std::erase_if(devices_, [&](const tunnel::PairedDevice& d) { return d.deviceID == device.deviceID; });
    devices_.push_back(device);
    copy = devices_;
    change = ++devicesChange_;
  }
  save(devicesFile_, storedJsonText(copy), change);
}

void HelperStore::noteConnected(const std::string& deviceID) {
  const platform::Date now = platform::Date::fromSecondsSince1970(wallClock_());
  DeviceSettings copy;
  std::uint64_t change = 0;
  {
    std::lock_guard guard(lock_);
    deviceSettings_.lastConnected[deviceID] = now;
    copy = deviceSettings_;
    change = ++settingsChange_;
  }
  save(settingsFile_, storedJsonText(copy), change);
}

void HelperStore::remove(const std::string& deviceID) {
  std::vector<tunnel::PairedDevice> devices;
  DeviceSettings settings;
  std::uint64_t devicesChange = 0, settingsChange = 0;
  {
    std::lock_guard guard(lock_);
    std::erase_if(devices_, [&](const tunnel::PairedDevice& d) { return d.deviceID == deviceID; });
    deviceSettings_.autoAccept.erase(deviceID);
    deviceSettings_.lastConnected.erase(deviceID);
    devices = devices_;
    settings = deviceSettings_;
    devicesChange = ++devicesChange_;
    settingsChange = ++settingsChange_;
  }
  save(devicesFile_, storedJsonText(devices), devicesChange);
  save(settingsFile_, storedJsonText(settings), settingsChange);
}

void HelperStore::setAcceptsAutomatically(const std::string& deviceID, bool accepts) {
  DeviceSettings copy;
  std::uint64_t change = 0;
  {
    std::lock_guard guard(lock_);
    if (accepts) {
      deviceSettings_.autoAccept.insert(deviceID);
    } else {
      deviceSettings_.autoAccept.erase(deviceID);
    }
    copy = deviceSettings_;
    change = ++settingsChange_;
  }
  save(settingsFile_, storedJsonText(copy), change);
}

std::optional<platform::Date> HelperStore::lastConnected(const std::string& deviceID) const {
  std::lock_guard guard(lock_);
  const auto found = deviceSettings_.lastConnected.find(deviceID);
  if (found == deviceSettings_.lastConnected.end()) return std::nullopt;
  return found->second;
}

std::vector<tunnel::PairedDevice> HelperStore::pairedDevices() const {
  std::lock_guard guard(lock_);
  return devices_;
}

bool HelperStore::acceptsAutomatically(const std::string& deviceID) const {
  std::lock_guard guard(lock_);
  return deviceSettings_.autoAccept.contains(deviceID);
}

}  // namespace helper
