// The device identity in a real Secret Service: gnome-keyring on a private session bus.
// secret-tool, another program of the same service, seeds items and reads them back. Also a
// session bus without the service, and one whose service takes calls and never answers.

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>

#include "helper/application_identifier.h"
#include "helper/helper_environment.h"
#include "helper/helper_store.h"
#include "platform/desktop/secret_store.h"
#include "support/private_bus.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"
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

}  // namespace
}  // namespace helper
