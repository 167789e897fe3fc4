#pragma once

// What the helper remembers across launches: the paired controllers ("paired-devices.json"),
// their per-device settings ("device-settings.json") and this computer's device identity
// (an item of the Secret Service, or a file "identity" in files-only mode). Both JSON files
// are read once, at construction, served from memory and rewritten whole after each
// change.
//
// One mutex guards the in-memory state; it is held only to read, change or copy it. Each
// file is saved after that mutex is released, under a lock of its own, and a copy older
// than the one already on disk is dropped: saves from several threads at once leave the
// newest state in the file. A file that exists but does not decode leaves the store empty
// and is kept aside under another name at the first save that would replace it.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/device_settings.h"
#include "platform/clocks.h"
#include "platform/date.h"
#include "tunnel/device_identity.h"
#include "tunnel/signaling/paired_device.h"

namespace helper {

// The device identity cannot be read, made or kept; the text says why.
class IdentityError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HelperStoreOptions {
  // Seconds since 1970 for the last-connection times; the system's wall clock when empty.
  platform::Clock wallClock;
};

class HelperStore {
 public:
  static constexpr const char* kFolderName = "Zezudazudo Helper";
  static constexpr const char* kPairedDevicesFile = "paired-devices.json";
  static constexpr const char* kDeviceSettingsFile = "device-settings.json";
  static constexpr const char* kIdentityFile = "identity";
  static constexpr const char* kIdentityAccount = "device-identity";
  static constexpr const char* kIdentityLabel = "Zezudazudo Helper device key";

  // ZEZUDAZUDO_HELPER_HOME when non-empty (files-only mode), else "Zezudazudo Helper" in the
  // XDG data folder; the folder is made with mode 700 when missing. Writes no file.
  explicit HelperStore(HelperStoreOptions options = {});
  HelperStore(const HelperStore&) = delete;
  HelperStore& operator=(const HelperStore&) = delete;

  const std::filesystem::path& directory() const { return directory_; }
  bool filesOnly() const { return filesOnly_; }

  // The identity kept for this computer, made and kept at the first call. An identity that
  // exists but cannot be read or used is never replaced: the call throws IdentityError (or
  // platform::SecretStoreError when the Secret Service fails), and so does a failure to
  // keep a new one.
  tunnel::DeviceIdentity identity() const;

  // Replaces any record with the same device ID by `device`, at the end of the list.
  void add(const tunnel::PairedDevice& device);
  // Records the current time as the device's last connection, paired or not.
  void noteConnected(const std::string& deviceID);
  // Forgets the device and its settings; both files are rewritten even when nothing matched.
  void remove(const std::string& deviceID);
  void setAcceptsAutomatically(const std::string& deviceID, bool accepts);

  std::optional<platform::Date> lastConnected(const std::string& deviceID) const;
  std::vector<tunnel::PairedDevice> pairedDevices() const;
  bool acceptsAutomatically(const std::string& deviceID) const;

 private:
  // The save state of one of the two files.
  struct SavedFile {
    explicit SavedFile(const char* fileName) : name(fileName) {}
    const char* const name;
    std::mutex mutex;
    // The change number of the copy on disk.
    std::uint64_t written = 0;
    // The file found at construction did not decode; it is moved aside before it is replaced.
    bool keepAside = false;
  };

  void save(SavedFile& file, const std::string& text, std::uint64_t change);
  tunnel::DeviceIdentity fileIdentity() const;
  tunnel::DeviceIdentity keyringIdentity() const;

  std::filesystem::path directory_;
  bool filesOnly_ = false;
  platform::Clock wallClock_;

  mutable std::mutex lock_;
  std::vector<tunnel::PairedDevice> devices_;
  DeviceSettings deviceSettings_;
  // Numbers the changes of each file, under lock_.
  std::uint64_t devicesChange_ = 0;
  std::uint64_t settingsChange_ = 0;

  SavedFile devicesFile_{kPairedDevicesFile};
  SavedFile settingsFile_{kDeviceSettingsFile};
};

// The compact JSON text that the store writes, in the files' standard form: no line breaks,
// and "/" inside texts escaped as "\/".
std::string storedJsonText(const nlohmann::json& json);

}  // namespace helper
