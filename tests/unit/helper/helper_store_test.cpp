// The store's files: round trips in the files' standard JSON form, the rules of each
// change, modes under any umask, damaged files kept aside, the newest state on disk after
// saves from several threads, and the files-only identity.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "helper/helper_environment.h"
#include "helper/helper_store.h"
#include "support/temp_dir.h"
#include "tunnel/tunnel_error.h"
#include "unit/helper/environment_guard.h"

namespace helper {
namespace {

using testing::EnvironmentGuard;
namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

mode_t modeOf(const fs::path& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

tunnel::PairedDevice device(const std::string& name, double pairedAt, std::optional<std::string> platform = {}) {
  return tunnel::PairedDevice(tunnel::DeviceIdentity().publicKeys(), name, std::move(platform), {pairedAt});
}

class HelperStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_.path() / "home" / "store";
    environment_.set(kHelperHomeVariable, home_.string());
  }

  fs::path file(const char* name) const { return home_ / name; }
  HelperStoreOptions at(double secondsSince1970) {
    return {[secondsSince1970] { return secondsSince1970; }};
  }

  testing_support::TempDir root_;
  fs::path home_;
  EnvironmentGuard environment_;
};

TEST_F(HelperStoreTest, AFirstStartWritesNothing) {
  HelperStore store;
  EXPECT_TRUE(store.filesOnly());
  EXPECT_EQ(store.directory(), home_);
  EXPECT_TRUE(store.pairedDevices().empty());
  EXPECT_FALSE(store.acceptsAutomatically("x"));
  EXPECT_EQ(modeOf(home_), 0700u);
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(HelperStoreTest, WritesTheStandardFormAndReadsItBack) {
  const auto bob = device("Bob/iPad", 787654321.25);
  const auto mac = device("Studio", 1000, "mac");
  {
    HelperStore store(at(978307200 + 100.5));
    store.add(bob);
    store.add(mac);
    store.noteConnected(bob.deviceID);
    store.setAcceptsAutomatically(mac.deviceID, true);
  }
  const std::string devices = readText(file(HelperStore::kPairedDevicesFile));
  EXPECT_NE(devices.find(R"("name":"Bob\/iPad")"), std::string::npos) << devices;
  EXPECT_NE(devices.find(R"("pairedAt":787654321.25)"), std::string::npos) << devices;
  EXPECT_NE(devices.find(R"("platform":"mac")"), std::string::npos) << devices;
  EXPECT_EQ(devices.find("platform"), devices.rfind("platform")) << "only the device that has one";
  EXPECT_EQ(devices.find('\n'), std::string::npos);
  // Keys of 32 bytes in padded standard base64: 43 characters and one "=".
  EXPECT_NE(devices.find(R"(=","signing":")"), std::string::npos) << devices;
  EXPECT_EQ(readText(file(HelperStore::kDeviceSettingsFile)),
            R"({"autoAccept":[")" + mac.deviceID + R"("],"lastConnected":{")" + bob.deviceID + R"(":100.5}})");

  HelperStore again;
  EXPECT_EQ(again.pairedDevices(), (std::vector{bob, mac}));
  EXPECT_EQ(again.lastConnected(bob.deviceID), platform::Date{100.5});
  EXPECT_FALSE(again.lastConnected(mac.deviceID));
  EXPECT_TRUE(again.acceptsAutomatically(mac.deviceID));
  EXPECT_FALSE(again.acceptsAutomatically(bob.deviceID));
}

TEST_F(HelperStoreTest, ReadsEscapedSlashesAndIntegerTimes) {
  const auto keys = tunnel::DeviceIdentity().publicKeys();
  fs::create_directories(home_);
  const nlohmann::json keyJson = keys;
  writeText(file(HelperStore::kPairedDevicesFile),
            R"([{"deviceID":"abc","keys":)" + keyJson.dump() +
                R"(,"name":"A\/B","pairedAt":787654321,"platform":"mac","extra":1}])");
  writeText(file(HelperStore::kDeviceSettingsFile), R"({"autoAccept":["abc"],"lastConnected":{"abc":5}})");
  HelperStore store;
  const auto devices = store.pairedDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].deviceID, "abc") << "taken as stored, not checked against the keys";
  EXPECT_EQ(devices[0].name, "A/B");
  EXPECT_EQ(devices[0].pairedAt, platform::Date{787654321});
  EXPECT_EQ(devices[0].keys, keys);
  EXPECT_EQ(store.lastConnected("abc"), platform::Date{5});
  EXPECT_TRUE(store.acceptsAutomatically("abc"));
}

TEST_F(HelperStoreTest, ChangesFollowTheirRules) {
  HelperStore store(at(978307200 + 7));
  const auto first = device("First", 1);
  const auto second = device("Second", 2);
  store.add(first);
  store.add(second);
  auto renamed = first;
  renamed.name = "Renamed";
  store.add(renamed);
  EXPECT_EQ(store.pairedDevices(), (std::vector{second, renamed})) << "one record per ID, the new one last";

  store.noteConnected("never-paired");
  EXPECT_EQ(store.lastConnected("never-paired"), platform::Date{7});

  store.setAcceptsAutomatically(second.deviceID, true);
  store.setAcceptsAutomatically(second.deviceID, true);
  EXPECT_TRUE(store.acceptsAutomatically(second.deviceID));
  store.setAcceptsAutomatically(second.deviceID, false);
  EXPECT_FALSE(store.acceptsAutomatically(second.deviceID));

  // Removing drops the record and both settings; unknown IDs still rewrite both files.
  store.setAcceptsAutomatically(second.deviceID, true);
  store.noteConnected(second.deviceID);
  store.remove(second.deviceID);
  EXPECT_EQ(store.pairedDevices(), std::vector{renamed});
  EXPECT_FALSE(store.acceptsAutomatically(second.deviceID));
  EXPECT_FALSE(store.lastConnected(second.deviceID));
  fs::remove(file(HelperStore::kPairedDevicesFile));
  fs::remove(file(HelperStore::kDeviceSettingsFile));
  store.remove("unknown");
  EXPECT_TRUE(fs::exists(file(HelperStore::kPairedDevicesFile)));
  EXPECT_TRUE(fs::exists(file(HelperStore::kDeviceSettingsFile)));
  EXPECT_EQ(HelperStore().pairedDevices(), std::vector{renamed});
}

TEST_F(HelperStoreTest, DamagedFilesStartEmptyAndAreKeptAside) {
  const auto good = device("Good", 1);
  fs::create_directories(home_);
  const nlohmann::json goodJson = good;
  const std::string damagedDevices = "[" + goodJson.dump() + R"(,{"deviceID":"x","name":"no keys","pairedAt":1}])";
  const std::string damagedSettings = R"({"autoAccept":["x"]})";
  writeText(file(HelperStore::kPairedDevicesFile), damagedDevices);
  writeText(file(HelperStore::kDeviceSettingsFile), damagedSettings);
  writeText(file("paired-devices.json.damaged"), "an older one");

  HelperStore store;
  EXPECT_TRUE(store.pairedDevices().empty());
  EXPECT_FALSE(store.acceptsAutomatically("x")) << "a missing member empties both settings";
  EXPECT_EQ(readText(file(HelperStore::kPairedDevicesFile)), damagedDevices) << "nothing written at construction";

  store.add(good);
  EXPECT_EQ(readText(file("paired-devices.json.damaged-2")), damagedDevices);
  EXPECT_EQ(readText(file("paired-devices.json.damaged")), "an older one");
  store.add(good);
  EXPECT_FALSE(fs::exists(file("paired-devices.json.damaged-3"))) << "kept aside once";
  store.setAcceptsAutomatically(good.deviceID, true);
  EXPECT_EQ(readText(file("device-settings.json.damaged")), damagedSettings);
  EXPECT_EQ(HelperStore().pairedDevices(), std::vector{good});
}

TEST_F(HelperStoreTest, ModesHoldUnderAnyUmask) {
  for (const mode_t mask : {mode_t{000}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const auto home = root_.path() / ("umask-" + std::to_string(mask)) / "a" / "b";
    environment_.set(kHelperHomeVariable, home.string());
    const mode_t old = ::umask(mask);
    {
      HelperStore store;
      store.add(device("D", 1));
      store.noteConnected("D");
      store.identity();
    }
    ::umask(old);
    EXPECT_EQ(modeOf(home), 0700u);
    EXPECT_EQ(modeOf(home.parent_path()), 0700u);
    EXPECT_EQ(modeOf(home / HelperStore::kPairedDevicesFile), 0600u);
    EXPECT_EQ(modeOf(home / HelperStore::kDeviceSettingsFile), 0600u);
    EXPECT_EQ(modeOf(home / HelperStore::kIdentityFile), 0600u);
    // No temporary file is left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 3);
  }
}

TEST_F(HelperStoreTest, AnExistingFolderKeepsItsMode) {
  fs::create_directories(home_);
  ::chmod(home_.c_str(), 0750);
  HelperStore store;
  EXPECT_EQ(modeOf(home_), 0750u);
}

TEST_F(HelperStoreTest, SavesFromThreeThreadsLeaveTheNewestState) {
  HelperStore store;
  const auto keep = device("Keep", 1);
  std::atomic<int> wall{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string id = "device-" + std::to_string(t) + "-" + std::to_string(i % 5);
        store.setAcceptsAutomatically(id, i % 2 == 0);
        store.noteConnected(id);
        store.add(device("T" + std::to_string(t), i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  store.add(keep);
  HelperStore reread;
  EXPECT_EQ(reread.pairedDevices(), store.pairedDevices());
  for (int t = 0; t < 3; ++t) {
    for (int i = 0; i < 5; ++i) {
      const std::string id = "device-" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(reread.acceptsAutomatically(id), store.acceptsAutomatically(id)) << id;
      EXPECT_EQ(reread.lastConnected(id), store.lastConnected(id)) << id;
    }
  }
}

TEST_F(HelperStoreTest, TheIdentityFileIsMadeOnceAndNeverReplaced) {
  std::string first;
  {
    HelperStore store;
    first = store.identity().deviceID();
    EXPECT_EQ(store.identity().deviceID(), first);
  }
  EXPECT_EQ(fs::file_size(file(HelperStore::kIdentityFile)), 64u);
  EXPECT_EQ(HelperStore().identity().deviceID(), first);

  writeText(file(HelperStore::kIdentityFile), std::string(63, 'k'));
  HelperStore store;
  try {
    store.identity();
    FAIL() << "a 63-byte key was used";
  } catch (const IdentityError& error) {
    EXPECT_NE(std::string(error.what()).find("holds 63 bytes, not 64"), std::string::npos) << error.what();
  }
  EXPECT_EQ(readText(file(HelperStore::kIdentityFile)), std::string(63, 'k'));
}

TEST_F(HelperStoreTest, AnEmptyHomeKeepsTheDataFolderAndTheKeyring) {
  environment_.set(kHelperHomeVariable, "");
  environment_.set("XDG_DATA_HOME", (root_.path() / "data").string());
  HelperStore store;
  EXPECT_FALSE(store.filesOnly());
  EXPECT_EQ(store.directory(), root_.path() / "data" / "Zezudazudo Helper");
  EXPECT_EQ(modeOf(store.directory()), 0700u);
}

}  // namespace
}  // namespace helper
