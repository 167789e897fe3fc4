// The device identity in a real Secret Service: gnome-keyring on a private session bus.
// secret-tool, another program of the same service, seeds items and reads them back. Also a
// session bus without the service, one whose service takes calls and never answers, a
// keyring that restarts, and a locked keyring whose prompt is answered or dismissed on a
// display of the test's own.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "helper/application_identifier.h"
#include "helper/helper_environment.h"
#include "helper/helper_store.h"
#include "platform/desktop/secret_store.h"
#include "support/command.h"
#include "support/private_bus.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"
#include "support/vnc_server.h"
#include "unit/helper/environment_guard.h"

namespace helper {
namespace {

using testing::EnvironmentGuard;
using namespace std::chrono_literals;

// Owns a name on a bus and swallows every call made to it, as a service that hangs does.
class SilentOwner {
 public:
  SilentOwner(const std::string& address, const char* name) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) throw std::runtime_error(error->message);
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 0u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) throw std::runtime_error(error->message);
    g_variant_unref(reply);
    filter_ = g_dbus_connection_add_filter(connection_, swallowCalls, nullptr, nullptr);
  }
  ~SilentOwner() {
    g_dbus_connection_remove_filter(connection_, filter_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  SilentOwner(const SilentOwner&) = delete;
  SilentOwner& operator=(const SilentOwner&) = delete;

 private:
  static GDBusMessage* swallowCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
};

std::string identityFailure() {
  try {
    HelperStore().identity();
  } catch (const platform::SecretStoreError& error) {
    return error.what();
  }
  return "no failure";
}

// The device ID that a helper process of its own gets: the session bus connection of a
// process ends it when that bus goes, so a keyring that restarts needs a new process, as
// the helper after a logout does. "error: <text>" when identity() throws.
std::string deviceIDOfANewProcess() {
  int pipe[2];
  if (::pipe(pipe) != 0) throw std::runtime_error("no pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    std::string answer;
    try {
      answer = HelperStore().identity().deviceID();
    } catch (const std::exception& error) {
      answer = std::string("error: ") + error.what();
    }
    [[maybe_unused]] const auto written = ::write(pipe[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t count; (count = ::read(pipe[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, count);
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

// Waits for the keyring's unlock prompt on `display`, then answers it with xdotool commands,
// typed or pressed as a person would.
void answerPrompt(const std::string& display, const std::vector<std::vector<std::string>>& commands) {
  const std::vector<std::string> prefix{"env", "DISPLAY=" + display, "xdotool"};
  auto search = prefix;
  search.insert(search.end(), {"search", "--sync", "--onlyvisible", "--name", "Unlock Login Keyring"});
  ASSERT_EQ(testing_support::runCommand(search, std::chrono::seconds(30)), 0) << "no prompt";
  // The prompt takes the keyboard a moment after its window shows.
  std::this_thread::sleep_for(500ms);
  for (const auto& arguments : commands) {
    auto command = prefix;
    command.insert(command.end(), arguments.begin(), arguments.end());
    ASSERT_EQ(testing_support::runCommand(command), 0);
  }
}

const std::string kItem = std::string("service ") + kApplicationIdentifier + " account device-identity";

class HelperKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set(kHelperHomeVariable, std::nullopt);
    environment_.set("XDG_DATA_HOME", data_.path().string());
    // Neither an X display to start a bus for nor the user's own bus.
    environment_.set("DISPLAY", std::nullopt);
    environment_.set("XDG_RUNTIME_DIR", data_.path().string());
  }

  testing_support::TempDir data_;
  EnvironmentGuard environment_;
};

// First in the file: a process that has reached a bus keeps its connection.
TEST_F(HelperKeyringTest, NoSessionBusIsAClearError) {
  environment_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  HelperStore store;
  ASSERT_FALSE(store.filesOnly());
  try {
    store.identity();
    FAIL() << "an identity without a keyring";
  } catch (const platform::SecretStoreError& error) {
    const std::string text = error.what();
    EXPECT_EQ(text.rfind("The Secret Service is not available: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("The Secret Service is not available: ").size()) << text;
  }
  EXPECT_FALSE(std::filesystem::exists(store.directory() / HelperStore::kIdentityFile)) << "never a file instead";
}

// Each of these two is the first of its process under the test runner, as the one above.
TEST_F(HelperKeyringTest, ASessionBusWithoutTheServiceIsAClearErrorAtOnce) {
  if (!testing_support::PrivateBus::available()) GTEST_SKIP() << "no dbus-daemon";
  const testing_support::PrivateBus bus;
  environment_.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  const auto start = std::chrono::steady_clock::now();
  const std::string text = identityFailure();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(text, "The Secret Service is not available: The name org.freedesktop.secrets was not provided by any "
                  ".service files");
}

TEST_F(HelperKeyringTest, AServiceThatNeverAnswersIsAClearErrorWithinSeconds) {
  if (!testing_support::PrivateBus::available()) GTEST_SKIP() << "no dbus-daemon";
  const testing_support::PrivateBus bus;
  environment_.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  const SilentOwner service(bus.address(), "org.freedesktop.secrets");
  const auto start = std::chrono::steady_clock::now();
  const std::string text = identityFailure();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(text, "The Secret Service did not answer within 5 s");
  // Without its limit the first call alone waits 25 s.
  EXPECT_LT(took, 10s);
  EXPECT_GE(took, 4s);
}

TEST_F(HelperKeyringTest, AnUnusableItemIsLeftAloneThenANewOneIsMadeOnce) {
  if (!testing_support::PrivateSecretService::available()) GTEST_SKIP() << "gnome-keyring or secret-tool missing";
  const testing_support::PrivateSecretService service;

  int status = -1;
  service.shell("printf '%063d' 7 | secret-tool store --label=seeded " + kItem, &status);
  ASSERT_EQ(status, 0);
  try {
    HelperStore().identity();
    FAIL() << "a 63-byte key was used";
  } catch (const IdentityError& error) {
    EXPECT_NE(std::string(error.what()).find("holds 63 bytes, not 64"), std::string::npos) << error.what();
  }
  EXPECT_EQ(service.shell("secret-tool lookup " + kItem), std::string(62, '0') + "7") << "left as it was";

  service.shell("secret-tool clear " + kItem, &status);
  ASSERT_EQ(status, 0);
  const std::string first = HelperStore().identity().deviceID();
  EXPECT_EQ(HelperStore().identity().deviceID(), first);
  EXPECT_EQ(service.shell("secret-tool lookup " + kItem + " | wc -c"), "64\n");
  const std::string listed = service.shell("secret-tool search --all " + kItem);
  EXPECT_NE(listed.find("label = Zezudazudo Helper device key"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("label = ", listed.find("label = ") + 1), std::string::npos) << "one item: " << listed;
  EXPECT_EQ(listed.find("attribute.xdg:schema"), std::string::npos) << "no attribute but the two: " << listed;
}

TEST_F(HelperKeyringTest, TheSameIdentityAfterTheHelperAndTheKeyringRestart) {
  if (!testing_support::PrivateSecretService::available()) GTEST_SKIP() << "gnome-keyring or secret-tool missing";
  testing_support::TempDir home;
  std::string first;
  {
    const testing_support::PrivateSecretService service({.display = "", .home = home.path()});
    first = deviceIDOfANewProcess();
    ASSERT_EQ(first.rfind("error", 0), std::string::npos) << first;
    EXPECT_EQ(deviceIDOfANewProcess(), first);
  }
  const testing_support::PrivateSecretService again({.display = "", .home = home.path()});
  EXPECT_EQ(deviceIDOfANewProcess(), first);
  const std::string listed = again.shell("secret-tool search --all " + kItem);
  EXPECT_EQ(listed.find("label = ", listed.find("label = ") + 1), std::string::npos) << "one item: " << listed;
}

TEST_F(HelperKeyringTest, ALockedKeyringIsOpenedThroughItsPromptAndADismissedPromptIsAClearError) {
  if (!testing_support::PrivateSecretService::available() || !testing_support::XvfbDisplay::available() ||
      !testing_support::haveProgram("xdotool")) {
    GTEST_SKIP() << "gnome-keyring, Xvfb or xdotool missing";
  }
  const testing_support::XvfbDisplay display("800x600x24");
  const testing_support::PrivateSecretService service({.display = display.name(), .home = {}});
  const auto identityInTheBackground = [] {
    return std::async(std::launch::async, [] { return HelperStore().identity().deviceID(); });
  };
  const std::vector<std::vector<std::string>> typePassword{
      {"type", "--delay", "20", testing_support::PrivateSecretService::kPassword}, {"key", "Return"}};

  // No item yet: the new one goes into the locked keyring, which its prompt opens.
  service.lockLoginKeyring();
  auto made = identityInTheBackground();
  answerPrompt(display.name(), typePassword);
  ASSERT_EQ(made.wait_for(30s), std::future_status::ready);
  const std::string first = made.get();

  // The item is there but locked, and the user dismisses the prompt.
  service.lockLoginKeyring();
  auto dismissed = identityInTheBackground();
  answerPrompt(display.name(), {{"key", "Escape"}});
  ASSERT_EQ(dismissed.wait_for(30s), std::future_status::ready);
  try {
    dismissed.get();
    FAIL() << "an identity from a locked keyring";
  } catch (const IdentityError& error) {
    EXPECT_STREQ(error.what(), "The device key in the keyring is locked");
  }

  // Unlocked through the prompt: the same key.
  service.lockLoginKeyring();
  auto opened = identityInTheBackground();
  answerPrompt(display.name(), typePassword);
  ASSERT_EQ(opened.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(opened.get(), first);
}

}  // namespace
}  // namespace helper
