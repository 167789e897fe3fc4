// The device identity in a real Secret Service: gnome-keyring on a private session bus.
// secret-tool, another program of the same service, seeds items and reads them back.

#include <gtest/gtest.h>

#include "helper/application_identifier.h"
#include "helper/helper_environment.h"
#include "helper/helper_store.h"
#include "platform/desktop/secret_store.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"
#include "unit/helper/environment_guard.h"

namespace helper {
namespace {

using testing::EnvironmentGuard;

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
