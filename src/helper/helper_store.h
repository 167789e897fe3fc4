#pragma once

// What the helper remembers across launches: the paired controllers ("paired-devices.json"),
// their per-device settings ("device-settings.json") and this computer's device identity
// (an item of the Secret Service, or a file "identity" in files-only mode). Both JSON files
// are read once, at construction, served from memory and rewritten whole after each
// change.
//
// One mutex guards the in-memory state; it is held only to read, change or copy it. Each
// change hands its copy to the store's writer, which encodes and saves it on a thread of
// its own: a slow disk stalls no caller, readers see the change at once, and the newest
// state of each file lands last. A file that does not decode, is no regular file or is
// larger than any store could be leaves the store empty, is logged with why, and is kept
// aside under another name at the first save that would replace it.
//
// The store folder is for its owner alone: it is made with mode 700 or brought to it. One
// that is a symbolic link or belongs to another user is not used at all: nothing is read
// from it or written to it, and in files-only mode there is no identity.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/device_settings.h"
#include "helper/store_writer.h"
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
  // The automation hooks' files, which the model writes beside the store's.
  static constexpr const char* kInvitationFile = "invitation.txt";
  static constexpr const char* kPairingCodeFile = "code.txt";
  // Tens of records take a few kilobytes; anything larger is not a store's file.
  static constexpr std::size_t kLargestFile = 16 * 1024 * 1024;

  // ZEZUDAZUDO_HELPER_HOME when non-empty (files-only mode), else "Zezudazudo Helper" in the
  // XDG data folder, made or brought to mode 700. Writes no file; removes the temporary
  // files of a save that an earlier process did not finish. A folder that cannot be made
  // or is not used is logged, and so is a file that is not read.
  explicit HelperStore(HelperStoreOptions options = {});
  // Waits for the saves still running.
  ~HelperStore();
  HelperStore(const HelperStore&) = delete;
  HelperStore& operator=(const HelperStore&) = delete;

  // The folder a store of this process keeps its files in: ZEZUDAZUDO_HELPER_HOME made
  // absolute when non-empty, else "Zezudazudo Helper" in the XDG data folder.
  static std::filesystem::path folder();

  const std::filesystem::path& directory() const { return directory_; }
  bool filesOnly() const { return filesOnly_; }
  // Why the folder is not used, if it is not.
  const std::optional<std::string>& folderProblem() const { return folderProblem_; }

  // The identity kept for this computer, made and kept at the first call. An identity that
  // exists but cannot be read or used is never replaced: the call throws IdentityError (or
  // platform::SecretStoreError when the Secret Service fails), and so does a failure to
  // keep a new one.
  tunnel::DeviceIdentity identity() const;

  // Replaces any record with the same device ID by `device`, at the end of the list, and
  // returns once the list is on disk: the host tells the controller it is paired after
  // this, and a pairing the controller keeps must not be lost by an end of the helper just
  // after. When the list cannot get there, the change is undone and the answer says why,
  // in the system's words ("No space left on device"); none once it is there.
  std::optional<std::string> add(const tunnel::PairedDevice& device);
  // Records the current time as the device's last connection, paired or not.
  void noteConnected(const std::string& deviceID);
  // Forgets the device and its settings; both files are rewritten even when nothing matched.
  void remove(const std::string& deviceID);
  void setAcceptsAutomatically(const std::string& deviceID, bool accepts);
  // Returns once every change made before is on disk, or has failed to get there.
  void flush();

  std::optional<platform::Date> lastConnected(const std::string& deviceID) const;
  std::vector<tunnel::PairedDevice> pairedDevices() const;
  bool acceptsAutomatically(const std::string& deviceID) const;

 private:
  // One of the two files, as the writer's thread sees it.
  struct SavedFile {
    SavedFile(std::size_t fileIndex, const char* fileName) : index(fileIndex), name(fileName) {}
    const std::size_t index;
    const char* const name;
    // The file found at construction could not be used; it is moved aside before it is
    // replaced. Only the writer's thread touches it once the store is built.
    bool keepAside = false;
  };

  // Hands the copy of change number `change` to the writer.
  template <typename T>
  void save(SavedFile& file, T copy, std::uint64_t change);
  // Why the file could not be written, or none.
  std::optional<std::string> write(SavedFile& file, const std::string& text);
  // Takes back add()'s change number `change`, which made `before` the list it is now.
  void undoAdd(const tunnel::PairedDevice& device, std::vector<tunnel::PairedDevice> before, std::uint64_t change);
  tunnel::DeviceIdentity fileIdentity() const;
  tunnel::DeviceIdentity keyringIdentity() const;

  std::filesystem::path directory_;
  bool filesOnly_ = false;
  std::optional<std::string> folderProblem_;
  platform::Clock wallClock_;

  mutable std::mutex lock_;
  std::vector<tunnel::PairedDevice> devices_;
  DeviceSettings deviceSettings_;
  // Numbers the changes of each file, under lock_.
  std::uint64_t devicesChange_ = 0;
  std::uint64_t settingsChange_ = 0;

  SavedFile devicesFile_{0, kPairedDevicesFile};
  SavedFile settingsFile_{1, kDeviceSettingsFile};
  // Last: it runs the saves still waiting before anything above goes.
  StoreWriter writer_{2};
};

// The compact JSON text that the store writes, in the files' standard form: no line breaks,
// and "/" inside texts escaped as "\/".
std::string storedJsonText(const nlohmann::json& json);

}  // namespace helper
