#include "helper/helper_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "helper/helper_environment.h"
#include "helper/helper_log.h"
#include "platform/atomic_file.h"
#include "platform/file_descriptor.h"
#include "platform/small_file.h"
#include "platform/xdg_directories.h"

namespace helper {
namespace {

// Reads and decodes one JSON file into `value`; a file that is there but cannot be used
// leaves `value` as it was and is logged, since the store then starts without what it
// held. True for such a file.
template <typename T>
bool readDamagedJsonFile(const std::filesystem::path& path, T& value, const char* holds) {
  const auto file = platform::readSmallFile(path, HelperStore::kLargestFile);
  if (file.kind == platform::SmallFile::Case::missing) return false;
  std::string reason = file.reason;
  if (file.kind == platform::SmallFile::Case::read) {
    try {
      value = nlohmann::json::parse(file.contents).get<T>();
      return false;
    } catch (const std::exception& error) {
      reason = std::string("does not decode: ") + error.what();
    }
  }
  logLine(std::string("Zezudazudo Helper: ") + holds + " are not read: " + path.string() + " " + reason +
          "; it is moved aside when they are next saved");
  return true;
}

// "<name>.damaged", or "<name>.damaged-2" and on when that is taken.
std::filesystem::path asideName(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path candidate = path.string() + ".damaged";
  for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(candidate, error)); ++n) {
    candidate = path.string() + ".damaged-" + std::to_string(n);
  }
  return candidate;
}

// Makes the folder, or brings the one there to mode 700; why it cannot be used otherwise.
// The checks and the mode change go through one descriptor opened without following a
// link, so that what was checked is what is changed.
std::optional<std::string> prepareFolder(const std::filesystem::path& folder) {
  const std::string named = "The store folder " + folder.string();
  try {
    platform::createDirectories(folder, 0700);
  } catch (const std::system_error& error) {
    return named + " cannot be made: " + error.what();
  }
  const platform::FileDescriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (descriptor.get() < 0) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      return named + " is a symbolic link: the helper does not use it";
    }
    return named + " cannot be opened: " + std::strerror(errno);
  }
  struct stat status {};
  if (::fstat(descriptor.get(), &status) != 0) return named + " cannot be opened: " + std::strerror(errno);
  if (status.st_uid != ::geteuid()) return named + " belongs to another user: the helper does not use it";
  if ((status.st_mode & 07777) != 0700 && ::fchmod(descriptor.get(), 0700) != 0) {
    return named + " cannot be made private: " + std::strerror(errno);
  }
  return std::nullopt;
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

std::filesystem::path HelperStore::folder() {
  const auto home = environmentValue(kHelperHomeVariable);
  if (home && !home->empty()) return std::filesystem::absolute(*home);
  return platform::dataHome() / kFolderName;
}

HelperStore::HelperStore(HelperStoreOptions options)
    : wallClock_(options.wallClock ? std::move(options.wallClock) : platform::Clock(platform::wallTime)) {
  const auto home = environmentValue(kHelperHomeVariable);
  filesOnly_ = home && !home->empty();
  directory_ = folder();
  folderProblem_ = prepareFolder(directory_);
  if (folderProblem_) {
    // Every save is dropped then, and the helper works from memory.
    logLine("Zezudazudo Helper: " + *folderProblem_);
    return;
  }
  platform::removeAbandonedTemporaries(
      directory_, {kPairedDevicesFile, kDeviceSettingsFile, kIdentityFile, kInvitationFile, kPairingCodeFile});
  devicesFile_.keepAside = readDamagedJsonFile(directory_ / kPairedDevicesFile, devices_, "The paired devices");
  if (devicesFile_.keepAside) devices_.clear();
  settingsFile_.keepAside =
      readDamagedJsonFile(directory_ / kDeviceSettingsFile, deviceSettings_, "The device settings");
  if (settingsFile_.keepAside) deviceSettings_ = {};
}

HelperStore::~HelperStore() = default;

template <typename T>
void HelperStore::save(SavedFile& file, T copy, std::uint64_t change) {
  if (folderProblem_) return;
  writer_.submit(file.index, change, [this, &file, copy = std::move(copy)]() -> std::optional<std::string> {
    std::string text;
    try {
      text = storedJsonText(copy);
    } catch (const std::exception& error) {
      // Nothing is written: the file keeps the last state that could be encoded.
      logLine(std::string("Zezudazudo Helper: ") + file.name + " cannot be encoded: " + error.what());
      return std::string("it cannot be encoded: ") + error.what();
    }
    return write(file, text);
  });
}

std::optional<std::string> HelperStore::write(SavedFile& file, const std::string& text) {
  const auto path = directory_ / file.name;
  if (file.keepAside) {
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
      const auto aside = asideName(path);
      std::filesystem::rename(path, aside, error);
      // Not replaced while its content could not be kept.
      if (error) {
        logLine(std::string("Zezudazudo Helper: ") + file.name + " not saved: the file there cannot be moved to " +
                aside.string() + ": " + error.message());
        return "the file there cannot be moved aside: " + error.message();
      }
    }
    file.keepAside = false;
  }
  try {
    platform::writeFileAtomically(path, platform::view(text), 0600);
  } catch (const std::system_error& error) {
    // The next save writes the whole state again.
    logLine(std::string("Zezudazudo Helper: ") + file.name + " not saved: " + error.what());
    return error.code().message();
  }
  return std::nullopt;
}

void HelperStore::flush() { writer_.flush(); }

std::optional<std::string> HelperStore::add(const tunnel::PairedDevice& device) {
  // Nothing would keep it past this process.
  if (folderProblem_) return *folderProblem_;
  std::vector<tunnel::PairedDevice> before, copy;
  std::uint64_t change = 0;
  {
    std::lock_guard guard(lock_);
    before = devices_;
    std::erase_if(devices_, [&](const tunnel::PairedDevice& d) { return d.deviceID == device.deviceID; });
    devices_.push_back(device);
    copy = devices_;
    change = ++devicesChange_;
  }
  save(devicesFile_, std::move(copy), change);
  // Pairings are rare, and the signaling task that makes them waits for nothing else.
  auto failure = writer_.waitFor(devicesFile_.index, change);
  if (failure) undoAdd(device, std::move(before), change);
  return failure;
}

void HelperStore::undoAdd(const tunnel::PairedDevice& device, std::vector<tunnel::PairedDevice> before,
                          std::uint64_t change) {
  std::vector<tunnel::PairedDevice> copy;
  std::uint64_t next = 0;
  {
    std::lock_guard guard(lock_);
    // Nothing changed since: the file still holds the list as it was before, which the
    // failed write left in place.
    if (devicesChange_ == change) {
      devices_ = std::move(before);
      return;
    }
    // A device forgotten meanwhile stays forgotten; the record this one replaced comes back.
    const auto own = std::find(devices_.begin(), devices_.end(), device);
    if (own != devices_.end()) {
      devices_.erase(own);
      const auto old = std::find_if(before.begin(), before.end(),
                                    [&](const tunnel::PairedDevice& d) { return d.deviceID == device.deviceID; });
      if (old != before.end()) {
        const auto at = std::min<std::size_t>(static_cast<std::size_t>(old - before.begin()), devices_.size());
        devices_.insert(devices_.begin() + static_cast<std::ptrdiff_t>(at), *old);
      }
    }
    copy = devices_;
    next = ++devicesChange_;
  }
  // A later change's write may have put the device on the disk after all.
  save(devicesFile_, std::move(copy), next);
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
  save(settingsFile_, std::move(copy), change);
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
  save(devicesFile_, std::move(devices), devicesChange);
  save(settingsFile_, std::move(settings), settingsChange);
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
  save(settingsFile_, std::move(copy), change);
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
