// The settings' three sources in order, with the environment's present-but-empty values,
// the port parse and the user defaults' ranges; the version text.

#include <gtest/gtest.h>

#include <fstream>

#include "helper/helper_environment.h"
#include "helper/helper_settings.h"
#include "support/temp_dir.h"
#include "unit/helper/environment_guard.h"

namespace helper {
namespace {

using testing::EnvironmentGuard;

constexpr const char* kBuiltIn = "wss://signal.zezudazudo.app/zezudazudo/signal";

class HelperSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set("XDG_CONFIG_HOME", config_.path().string());
    environment_.set(kSignalingURLVariable, std::nullopt);
    environment_.set(kTargetPortVariable, std::nullopt);
  }

  // The user defaults file as another program may have written it.
  void writeDefaults(const std::string& lines) {
    std::ofstream(HelperSettings::userDefaults().path()) << "[General]\n" << lines;
  }

  testing_support::TempDir config_;
  EnvironmentGuard environment_;
};

TEST_F(HelperSettingsTest, SignalingURLSources) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> stored;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, kBuiltIn},
      {"the default", std::nullopt, "ws://127.0.0.1:9/x", "ws://127.0.0.1:9/x"},
      {"an empty default", std::nullopt, "", kBuiltIn},
      {"a default with blanks stays untrimmed", std::nullopt, "\" wss://h/x \"", " wss://h/x "},
      {"the variable wins", "wss://env/x", "ws://127.0.0.1:9/x", "wss://env/x"},
      {"an empty variable wins too", "", "ws://127.0.0.1:9/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    environment_.set(kSignalingURLVariable, c.variable);
    writeDefaults(c.stored ? std::string("signalingURL=") + *c.stored + "\n" : "");
    EXPECT_EQ(HelperSettings::signalingURL(), c.expected);
  }
}

TEST_F(HelperSettingsTest, ScreenSharingPortSources) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> stored;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 5900},
      {"", "5901", 5901},
      {"abc", std::nullopt, 5900},
      {"5902 ", "5901", 5901},
      {" 5902", std::nullopt, 5900},
      {"70000", std::nullopt, 5900},
      {"65536", std::nullopt, 5900},
      {"-1", "5901", 5901},
      {"+5901", std::nullopt, 5901},
      {"0", "5901", 0},
      {"-0", std::nullopt, 0},
      {"+", std::nullopt, 5900},
      {"65535", std::nullopt, 65535},
      {std::nullopt, "0", 5900},
      {std::nullopt, "-5", 5900},
      {std::nullopt, "70000", 5900},
      {std::nullopt, "seven", 5900},
      {std::nullopt, "5901", 5901},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.variable) + " / " + ::testing::PrintToString(c.stored));
    environment_.set(kTargetPortVariable, c.variable);
    writeDefaults(c.stored ? std::string("screenSharingPort=") + *c.stored + "\n" : "");
    EXPECT_EQ(HelperSettings::screenSharingPort(), c.expected);
  }
}

TEST_F(HelperSettingsTest, BooleansAreWrittenAndReadBack) {
  const auto defaults = HelperSettings::userDefaults();
  EXPECT_FALSE(defaults.boolean(HelperSettings::kQuitOnCloseKey));
  ASSERT_TRUE(defaults.setBoolean(HelperSettings::kQuitOnCloseKey, true));
  EXPECT_TRUE(defaults.boolean(HelperSettings::kQuitOnCloseKey));
  // A value changed by another program counts at the next lookup.
  writeDefaults("quitOnClose=false\nscreenSharingPort=5905\n");
  EXPECT_FALSE(defaults.boolean(HelperSettings::kQuitOnCloseKey));
  EXPECT_EQ(HelperSettings::screenSharingPort(), 5905);
}

TEST(HelperVersion, MissingPartsReadAsQuestionMarks) {
  EXPECT_EQ(versionText("1.4", "27"), "1.4 (27)");
  EXPECT_EQ(versionText("1.4", ""), "1.4 (?)");
  EXPECT_EQ(versionText("", ""), "? (?)");
  EXPECT_EQ(&helperVersion(), &helperVersion());
  EXPECT_EQ(helperVersion().rfind("0.", 0), 0u) << helperVersion();
}

}  // namespace
}  // namespace helper
