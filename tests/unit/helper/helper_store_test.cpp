// The store's files: round trips in the files' standard JSON form, the rules of each
// change, modes under any umask, a folder for its owner alone, damaged and unusable files
// kept aside, encodings that fail, pairings undone when the disk is full, the newest state
// on disk after saves from several threads and under a stalled disk, the temporary files
// of an unfinished save, and the files-only identity.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "helper/helper_environment.h"
#include "helper/helper_store.h"
#include "platform/atomic_file.h"
#include "support/temp_dir.h"
#include "tunnel/tunnel_error.h"
#include "unit/helper/environment_guard.h"

namespace helper {
namespace {

using testing::EnvironmentGuard;
namespace fs = std::filesystem;

// Runs the store on real files in a temporary home and checks both what the live object answers
// and what a second store reads back from disk. Changes to settings and removals return before
// their write is done, so tests flush or destroy the store before looking at a file. A pairing is
// different: add() waits for its write and returns the failure text, or nothing on success. A hook
// in the file writer plays a full or stalled disk; it stays installed until replaced, so the tests
// that set it clear it again before the variables it captures are gone.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the file is closed, with its text written out, before the next
// statement runs.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Follows symbolic links and gives 0 when there is nothing at the path, so a missing file fails a
// comparison with a real mode.
mode_t modeOf(const fs::path& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Makes new keys at each call, so two devices of the same name still have different IDs. To pair
// the same device again, a test must copy the record or reuse its keys.
tunnel::PairedDevice device(const std::string& name, double pairedAt, std::optional<std::string> platform = {}) {
  return tunnel::PairedDevice(tunnel::DeviceIdentity().publicKeys(), name, std::move(platform), {pairedAt});
}

class HelperStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two levels that do not exist yet, so the store has to make both. Tests that plant files
    // before the store starts must create the folder first.
    home_ = root_.path() / "home" / "store";
    // A home given by this variable also switches the store to files-only mode, where the device
    // key is a file in the same folder. It must be set before a store is constructed.
    environment_.set(kHelperHomeVariable, home_.string());
  }

  fs::path file(const char* name) const { return home_ / name; }
  // A fixed clock in seconds since 1970. The store's dates count from 978307200 seconds later, so
  // at(978307200 + 7) is stamped as Date{7}.
  HelperStoreOptions at(double secondsSince1970) {
    return {[secondsSince1970] { return secondsSince1970; }};
  }

  testing_support::TempDir root_;
  fs::path home_;
  EnvironmentGuard environment_;
};

// Construction makes the folder, private to its owner, but no files; neither does asking about
// devices that are unknown.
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
    // The block ends the store's life before the files are read, and its destructor finishes the
    // writes still waiting.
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
  // The first and the last match are the same one, so a device without a platform has no such key
  // at all, not a null.
  EXPECT_EQ(devices.find("platform"), devices.rfind("platform")) << "only the device that has one";
  EXPECT_EQ(devices.find('\n'), std::string::npos);
  // Keys of 32 bytes in padded standard base64: 43 characters and one "=".
  EXPECT_NE(devices.find(R"(=","signing":")"), std::string::npos) << devices;
  // The whole text is compared, which pins the order of the members and the missing blanks. The
  // time is 100.5 because the clock stood that far past 978307200.
  EXPECT_EQ(readText(file(HelperStore::kDeviceSettingsFile)),
            R"({"autoAccept":[")" + mac.deviceID + R"("],"lastConnected":{")" + bob.deviceID + R"(":100.5}})");

  HelperStore again;
  EXPECT_EQ(again.pairedDevices(), (std::vector{bob, mac}));
  EXPECT_EQ(again.lastConnected(bob.deviceID), platform::Date{100.5});
  EXPECT_FALSE(again.lastConnected(mac.deviceID));
  EXPECT_TRUE(again.acceptsAutomatically(mac.deviceID));
  EXPECT_FALSE(again.acceptsAutomatically(bob.deviceID));
}

// Input in a form the store does not write itself: a time without a fraction and a member it does
// not know. Neither may make the file count as damaged, since that would drop all pairings.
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
  // The copy keeps the device ID, so adding it replaces the first record. The list goes from
  // First, Second to Second, Renamed.
  auto renamed = first;
  renamed.name = "Renamed";
  store.add(renamed);
  EXPECT_EQ(store.pairedDevices(), (std::vector{second, renamed})) << "one record per ID, the new one last";
  EXPECT_EQ(HelperStore().pairedDevices(), (std::vector{second, renamed})) << "a pairing is on disk once added";

  // The time is kept even for an ID without a pairing; the two files are not checked against each
  // other here.
  store.noteConnected("never-paired");
  EXPECT_EQ(store.lastConnected("never-paired"), platform::Date{7});

  // Switched on twice and off once, the setting ends up off, so a repeated call must not leave a
  // second entry behind.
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
  // Waits for the writes already queued. Without this, one of them could bring a deleted file back
  // and the checks below would pass without the removal having written anything.
  store.flush();
  fs::remove(file(HelperStore::kPairedDevicesFile));
  fs::remove(file(HelperStore::kDeviceSettingsFile));
  store.remove("unknown");
  store.flush();
  EXPECT_TRUE(fs::exists(file(HelperStore::kPairedDevicesFile)));
  EXPECT_TRUE(fs::exists(file(HelperStore::kDeviceSettingsFile)));
  EXPECT_EQ(HelperStore().pairedDevices(), std::vector{renamed});
}

// One bad record discards the whole list, the good one before it included. The damaged file stays
// in place until the first save, which moves it aside before writing the new one.
TEST_F(HelperStoreTest, DamagedFilesStartEmptyAndAreKeptAside) {
  const auto good = device("Good", 1);
  fs::create_directories(home_);
  const nlohmann::json goodJson = good;
  const std::string damagedDevices = "[" + goodJson.dump() + R"(,{"deviceID":"x","name":"no keys","pairedAt":1}])";
  const std::string damagedSettings = R"({"autoAccept":["x"]})";
  writeText(file(HelperStore::kPairedDevicesFile), damagedDevices);
  writeText(file(HelperStore::kDeviceSettingsFile), damagedSettings);
  // The first name for a file kept aside is already taken, so the store must pick the next, ending
  // in -2, and leave this one alone.
  writeText(file("paired-devices.json.damaged"), "an older one");

  HelperStore store;
  EXPECT_TRUE(store.pairedDevices().empty());
  EXPECT_FALSE(store.acceptsAutomatically("x")) << "a missing member empties both settings";
  EXPECT_EQ(readText(file(HelperStore::kPairedDevicesFile)), damagedDevices) << "nothing written at construction";

  store.add(good);
  store.flush();
  EXPECT_EQ(readText(file("paired-devices.json.damaged-2")), damagedDevices);
  EXPECT_EQ(readText(file("paired-devices.json.damaged")), "an older one");
  // By now the file is the store's own, so a second save has nothing to move aside.
  store.add(good);
  store.flush();
  EXPECT_FALSE(fs::exists(file("paired-devices.json.damaged-3"))) << "kept aside once";
  store.setAcceptsAutomatically(good.deviceID, true);
  store.flush();
  EXPECT_EQ(readText(file("device-settings.json.damaged")), damagedSettings);
  EXPECT_EQ(HelperStore().pairedDevices(), std::vector{good});
}

// With mask 000 nothing is taken from the requested modes, so they must be narrow by themselves;
// 077 is the strict end. Both missing folder levels must come out as 0700, not just the last.
TEST_F(HelperStoreTest, ModesHoldUnderAnyUmask) {
  for (const mode_t mask : {mode_t{000}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const auto home = root_.path() / ("umask-" + std::to_string(mask)) / "a" / "b";
    environment_.set(kHelperHomeVariable, home.string());
    // The umask belongs to the whole process. It is put back after the inner block, when the store
    // is destroyed and has done its writes.
    const mode_t old = ::umask(mask);
    {
      HelperStore store;
      store.add(device("D", 1));
      // This brings the settings file into being and identity() the key file. With the device list
      // that makes the three entries counted below.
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

// A folder that others could read would show them the pairing link and its code.
TEST_F(HelperStoreTest, AnExistingFolderIsMadePrivate) {
  // Two modes that are too open and one that denies the owner writing; all must end as 0700.
  for (const mode_t mode : {mode_t{0755}, mode_t{0777}, mode_t{0500}}) {
    SCOPED_TRACE(mode);
    fs::create_directories(home_);
    ::chmod(home_.c_str(), mode);
    HelperStore store;
    // The problem is dereferenced only if the check fails, because the message after an assertion
    // is evaluated only then. On success the optional is empty.
    EXPECT_FALSE(store.folderProblem()) << *store.folderProblem();
    EXPECT_EQ(modeOf(home_), 0700u);
  }
}

// What the store will not use: nothing is read through it, nothing written into it, the
// mode of what is there stays, and in files-only mode there is no identity.
TEST_F(HelperStoreTest, AFolderThatIsALinkOrAnotherUsersIsNotUsed) {
  const auto elsewhere = root_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  const auto otherUsers = root_.path() / "other-user";
  fs::create_directories(otherUsers);
  ::chmod(otherUsers.c_str(), 0755);
  // Giving a folder to another user takes root, so that case is added only when the tests run as
  // root.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(otherUsers.c_str(), 65534, 65534), 0);
  }
  const auto aFile = root_.path() / "a-file";
  writeText(aFile, "x");
  fs::create_directories(root_.path() / "home");
  fs::create_symlink(elsewhere, home_);
  struct Case {
    fs::path home, untouched;
    const char* problem;
  };
  // The second home lies below a regular file and so cannot be created. Its empty path says that
  // there is no folder to inspect afterwards.
  std::vector<Case> cases{{home_, elsewhere, "is a symbolic link: the helper does not use it"},
                          {aFile / "store", {}, "cannot be made: cannot create the folder"}};
  if (root) cases.push_back({otherUsers, otherUsers, "belongs to another user: the helper does not use it"});
  for (const auto& [home, untouched, problem] : cases) {
    SCOPED_TRACE(home);
    environment_.set(kHelperHomeVariable, home.string());
    const auto keys = nlohmann::json(tunnel::DeviceIdentity().publicKeys()).dump();
    // Plants a valid pairing, so that an empty device list proves the folder was not read rather
    // than that it held nothing.
    if (!untouched.empty()) {
      writeText(untouched / HelperStore::kPairedDevicesFile,
                R"([{"deviceID":"abc","keys":)" + keys + R"(,"name":"A","pairedAt":1}])");
    }
    HelperStore store;
    ASSERT_TRUE(store.folderProblem());
    EXPECT_NE(store.folderProblem()->find(problem), std::string::npos) << *store.folderProblem();
    EXPECT_TRUE(store.pairedDevices().empty()) << "read through a folder it does not use";
    store.add(device("D", 1));
    store.flush();
    try {
      store.identity();
      FAIL() << "an identity without a folder";
    } catch (const IdentityError& error) {
      EXPECT_EQ(error.what(), *store.folderProblem());
    }
    if (untouched.empty()) continue;
    EXPECT_EQ(modeOf(untouched), 0755u);
    // The one entry is the planted file. A device list, key or temporary file from the store would
    // raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(untouched), fs::directory_iterator()), 1) << "written into it";
  }
}

// None of these may hold up the start or cost more than the bound: the helper comes up
// empty and keeps what was there aside at the first save, as it is.
TEST_F(HelperStoreTest, AFileThatIsNoRegularFileOrTooLargeIsKeptAside) {
  // Opening a FIFO normally waits for a writer and /dev/zero has no end, so reading either like a
  // plain file would hang the test instead of failing it.
  const auto path = file(HelperStore::kPairedDevicesFile);
  const auto aside = file("paired-devices.json.damaged");
  const struct {
    const char* name;
    std::function<void()> make;
    std::function<bool()> keptAsItWas;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, [&] { return fs::is_fifo(aside); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); },
       [&] { return fs::is_symlink(aside) && fs::read_symlink(aside) == "/dev/zero"; }},
      {"a folder", [&] { fs::create_directory(path); }, [&] { return fs::is_directory(aside); }},
      // Sparse: refused for its size before a byte of it is read.
      {"a file past the bound",
       [&] {
         writeText(path, "[]");
         fs::resize_file(path, HelperStore::kLargestFile + 1);
       },
       [&] { return fs::file_size(aside) == HelperStore::kLargestFile + 1; }},
  };
  const auto kept = device("Kept", 1);
  for (const auto& [name, make, keptAsItWas] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    make();
    {
      // The store lives only in this block, so all its writes are done before the folder is
      // inspected.
      HelperStore store;
      EXPECT_TRUE(store.pairedDevices().empty());
      store.add(kept);
    }
    EXPECT_TRUE(keptAsItWas());
    // Looks at the entry itself without following links: for the link case, a link still in place
    // must not pass as the new file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(HelperStore().pairedDevices(), std::vector{kept});
  }
}

// A setting stays in memory; the file keeps the last state that could be written.
TEST_F(HelperStoreTest, AStateThatCannotBeEncodedWritesNothing) {
  const auto first = device("First", 1);
  // The clock reads this variable by reference, so the test can change the time later. It is
  // declared before the store and therefore outlives it.
  double now = 978307200 + 5;
  HelperStore store({[&now] { return now; }});
  store.add(first);
  store.noteConnected(first.deviceID);
  store.flush();
  const std::string devices = readText(file(HelperStore::kPairedDevicesFile));
  const std::string settings = readText(file(HelperStore::kDeviceSettingsFile));

  // A pairing that cannot be kept is not made at all.
  const auto notUtf8 = device("\xff\xfe", 2);
  // A returned value is the failure text, so true here means that the pairing was refused. The
  // name is not valid UTF-8 and cannot be written as JSON.
  EXPECT_TRUE(store.add(notUtf8));
  // A time that is not a number is accepted in memory but cannot be saved, so the settings file
  // must keep its earlier text. Unlike a pairing, the setting is not undone.
  now = std::nan("");
  EXPECT_NO_THROW(store.noteConnected(notUtf8.deviceID));
  store.flush();
  EXPECT_EQ(store.pairedDevices(), std::vector{first});
  EXPECT_TRUE(store.lastConnected(notUtf8.deviceID));
  EXPECT_EQ(readText(file(HelperStore::kPairedDevicesFile)), devices);
  EXPECT_EQ(readText(file(HelperStore::kDeviceSettingsFile)), settings);
}

// A full disk, as the write sees it.
void failDevicesWrites(std::function<bool()> fails) {
  // Fails only the device list; the settings file can still be saved. The predicate is asked after
  // the name has matched, so it is not called for other files.
  platform::setSyncHookForTests([fails = std::move(fails)](const fs::path& path) {
    if (path.filename() == HelperStore::kPairedDevicesFile && fails()) {
      throw std::system_error(ENOSPC, std::generic_category());
    }
  });
}

// A pairing the disk cannot take is undone: the controller is told so and pairs again
// later, and meanwhile nothing else of the store changes, on disk or in memory.
TEST_F(HelperStoreTest, APairingThatCannotBeSavedLeavesTheStoreAsItWas) {
  const auto a = device("A", 1), b = device("B", 2);
  HelperStore store(at(978307200 + 3));
  EXPECT_FALSE(store.add(a));
  EXPECT_FALSE(store.add(b));
  store.setAcceptsAutomatically(a.deviceID, true);
  store.noteConnected(b.deviceID);
  store.flush();
  const std::string devices = readText(file(HelperStore::kPairedDevicesFile));
  const std::string settings = readText(file(HelperStore::kDeviceSettingsFile));

  failDevicesWrites([] { return true; });
  // Built from the keys of A, so it has the same device ID and would replace that record. The
  // failed attempt must restore the order A, B, while the new device C must simply vanish.
  auto again = tunnel::PairedDevice(a.keys, "A again", std::nullopt, {4});
  for (const auto& pairing : {again, device("C", 5)}) {
    SCOPED_TRACE(pairing.name);
    EXPECT_EQ(store.add(pairing), "No space left on device");
    EXPECT_EQ(store.pairedDevices(), (std::vector{a, b})) << "the record it replaced is back in its place";
    EXPECT_TRUE(store.acceptsAutomatically(a.deviceID));
    EXPECT_EQ(store.lastConnected(b.deviceID), platform::Date{3});
  }
  store.flush();
  EXPECT_EQ(readText(file(HelperStore::kPairedDevicesFile)), devices);
  EXPECT_EQ(readText(file(HelperStore::kDeviceSettingsFile)), settings);

  // With the disk working again the same pairing succeeds and follows the usual rule: the old
  // record goes and the new one comes last.
  platform::setSyncHookForTests({});
  EXPECT_FALSE(store.add(again));
  EXPECT_EQ(HelperStore().pairedDevices(), (std::vector{b, again}));
}

// A device forgotten while a pairing fails to be saved stays forgotten, and what the
// store holds is what its file holds once the writes are done.
TEST_F(HelperStoreTest, AChangeBesideAFailedPairingIsKept) {
  const auto a = device("A", 1), b = device("B", 2), c = device("C", 3);
  HelperStore store;
  // Both are saved before the hook is installed, so the write counted as the first below is the
  // pairing of C.
  store.add(a);
  store.add(b);
  std::mutex mutex;
  std::condition_variable changed;
  int writes = 0;
  bool failing = false, released = false, added = false;
  // Fixes the order of events across threads. Write 1 stops here, with the mutex released while it
  // waits, until B has been removed, and then fails. Write 2 waits until add() has returned.
  platform::setSyncHookForTests([&](const fs::path& path) {
    if (path.filename() != HelperStore::kPairedDevicesFile) return;
    std::unique_lock lock(mutex);
    if (++writes == 1) {
      failing = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      throw std::system_error(ENOSPC, std::generic_category());
    }
    // The removal's write, with the new device in it, lands after the pairing was undone.
    if (writes == 2) changed.wait(lock, [&] { return added; });
  });
  std::optional<std::string> failure;
  std::thread pairing([&] {
    failure = store.add(c);
    std::lock_guard lock(mutex);
    // Set only after add() has returned, so by then C has been taken out of memory again.
    added = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    // Without this wait the removal could run before the pairing's write has begun, and its own
    // write would be taken for the first.
    changed.wait(lock, [&] { return failing; });
  }
  store.remove(b.deviceID);
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  pairing.join();
  // The second write may still carry C. Flushing waits until the state without it has reached the
  // file as well.
  store.flush();
  // The store was declared before the mutex and the flags, so it is destroyed after them. The hook
  // must be gone by then, as it refers to them.
  platform::setSyncHookForTests({});
  EXPECT_EQ(failure, "No space left on device");
  EXPECT_EQ(store.pairedDevices(), std::vector{a});
  EXPECT_EQ(HelperStore().pairedDevices(), std::vector{a});
}

// A save that a crash cut short leaves its temporary file; the next start removes it and
// nothing else.
TEST_F(HelperStoreTest, TheTemporaryFilesOfAnUnfinishedSaveAreRemoved) {
  fs::create_directories(home_);
  // The pattern is a dot, the name of one of the store's files, another dot and exactly six
  // letters or digits.
  const std::vector<std::string> leftovers{".paired-devices.json.Ab3dE9", ".device-settings.json.000000",
                                           ".identity.q1W2e3", ".invitation.txt.ZZZZZZ", ".code.txt.a1b2c3"};
  // Near misses, which must survive: five characters, seven, a dash among them, a name that is not
  // the store's, no leading dot, and an unrelated file.
  const std::vector<std::string> others{".paired-devices.json.Ab3dE", ".paired-devices.json.Ab3dE9x",
                                        ".paired-devices.json.Ab-dE9", ".other.json.Ab3dE9", "paired-devices.json.Ab3dE9",
                                        "notes.txt"};
  for (const auto& name : leftovers) writeText(home_ / name, "half");
  for (const auto& name : others) writeText(home_ / name, "mine");
  // The name fits the pattern, since "folder" has six letters. It is spared because it is a
  // directory.
  fs::create_directory(home_ / ".identity.folder");
  HelperStore store;
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(home_ / name)) << name;
  for (const auto& name : others) EXPECT_EQ(readText(home_ / name), "mine") << name;
  EXPECT_TRUE(fs::is_directory(home_ / ".identity.folder"));
}

// While the disk takes its time, changes return at once and readers see them; once it is
// done, the newest state is on disk, written once more rather than once a change.
TEST_F(HelperStoreTest, AStalledDiskHoldsUpNoChange) {
  std::mutex mutex;
  std::condition_variable changed;
  bool stalled = false, released = false;
  int syncs = 0;
  // Holds the first settings write until the test releases it. Later writes pass straight through,
  // because the flag stays set.
  platform::setSyncHookForTests([&](const fs::path& path) {
    if (path.filename() != HelperStore::kDeviceSettingsFile) return;
    std::unique_lock lock(mutex);
    ++syncs;
    stalled = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  {
    HelperStore store(at(978307200 + 1));
    store.noteConnected("a");
    {
      std::unique_lock lock(mutex);
      // Makes sure that the first write, holding only "a", is already under way. Otherwise the
      // changes below might join it and the count would be 1.
      changed.wait(lock, [&] { return stalled; });
    }
    // Three changes while the disk is busy. They must not wait for it, and together they cost a
    // single further write.
    store.noteConnected("b");
    store.setAcceptsAutomatically("b", true);
    store.noteConnected("c");
    EXPECT_TRUE(store.acceptsAutomatically("b"));
    EXPECT_TRUE(store.lastConnected("c"));
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
  platform::setSyncHookForTests({});
  // One write for "a" and one for everything after it. The count is read without the lock because
  // the store, whose destructor finishes the writing, is already gone.
  EXPECT_EQ(syncs, 2);
  HelperStore reread;
  EXPECT_TRUE(reread.acceptsAutomatically("b"));
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(reread.lastConnected(id), platform::Date{1}) << id;
}

TEST_F(HelperStoreTest, SavesFromThreeThreadsLeaveTheNewestState) {
  HelperStore store;
  const auto keep = device("Keep", 1);
  std::atomic<int> wall{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 20; ++i) {
        // Twenty rounds over five IDs, so each ID is set four times, and its last round is 15 to
        // 19. The even rounds 16 and 18 leave IDs 1 and 3 on, the others off. The thread number in
        // the ID keeps threads from changing each other's settings.
        const std::string id = "device-" + std::to_string(t) + "-" + std::to_string(i % 5);
        store.setAcceptsAutomatically(id, i % 2 == 0);
        store.noteConnected(id);
        store.add(device("T" + std::to_string(t), i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Added after the threads have ended, so it is the last record whatever order they ran in.
  store.add(keep);
  store.flush();
  HelperStore reread;
  // Compares order as well as content, so a late write of an older list would show.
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


  // A key that cannot be used stays as it is, and says why.
  const auto path = file(HelperStore::kIdentityFile);
  // Unusable keys of the wrong size or the wrong kind. Each must be reported with its reason,
  // without waiting on the FIFO or reading the endless device.
  const struct {
    const char* problem;
    std::function<void()> make;
  } cases[] = {
      {"holds 63 bytes, not 64", [&] { writeText(path, std::string(63, 'k')); }},
      {"holds 65 bytes, more than 64", [&] { writeText(path, std::string(65, 'k')); }},
      {"is a folder", [&] { fs::create_directory(path); }},
      {"is a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"is a device", [&] { fs::create_symlink("/dev/zero", path); }},
  };
  for (const auto& [problem, make] : cases) {
    SCOPED_TRACE(problem);
    fs::remove_all(path);
    make();
    // Taken without following links, so a link replaced by a file would be noticed even though the
    // error speaks of the device behind it.
    const auto before = fs::symlink_status(path).type();
    HelperStore store;
    try {
      store.identity();
      FAIL() << "an unusable key was used";
    } catch (const IdentityError& error) {
      EXPECT_EQ(error.what(), "The device key in " + path.string() + " " + problem);
    }
    EXPECT_EQ(fs::symlink_status(path).type(), before);
  }
  EXPECT_EQ(readText(file("identity.damaged")), "") << "a key is never moved aside";
}

TEST_F(HelperStoreTest, AnEmptyHomeKeepsTheDataFolderAndTheKeyring) {
  // An empty variable counts as no home at all: the store leaves files-only mode and uses its
  // folder below the data directory. That is redirected as well, so the test does not touch the
  // user's own data.
  environment_.set(kHelperHomeVariable, "");
  environment_.set("XDG_DATA_HOME", (root_.path() / "data").string());
  HelperStore store;
  EXPECT_FALSE(store.filesOnly());
  EXPECT_EQ(store.directory(), root_.path() / "data" / "Zezudazudo Helper");
  EXPECT_EQ(modeOf(store.directory()), 0700u);
}

}  // namespace
}  // namespace helper
