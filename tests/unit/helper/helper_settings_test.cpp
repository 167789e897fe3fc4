// The settings' three sources in order, with the environment's present-but-empty values,
// the port parse and the user defaults' ranges; a window's saved frame; the version text.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "helper/helper_environment.h"
#include "helper/helper_settings.h"
#include "support/temp_dir.h"
#include "unit/helper/environment_guard.h"

namespace helper {
namespace {

using testing::EnvironmentGuard;

// Checks how a setting is looked up: the environment variable first, then the user defaults file,
// then a built-in value. The fixture points the configuration folder at a temporary directory and
// unsets both variables, so a test begins with neither source present. The table tests then set
// the variable, rewrite the defaults file as plain text and ask again, which works because a
// lookup sees the environment and the file as they are at that moment. Window frames are tested
// through the file and through the parser alone, and the version text needs no fixture.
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
    // The temporary stream truncates the file and closes it at the end of the statement, so one
    // call replaces all earlier settings and the next lookup sees the complete text.
    std::ofstream(HelperSettings::userDefaults().path()) << "[General]\n" << lines;
  }

  // Declared before the guard, so the folder is destroyed after it.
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
  // Unset and empty differ for the variable: unset falls through to the file, while empty is taken
  // as the answer. In the file, an empty value counts as none. The inner quotes in the untrimmed
  // case keep the blanks from being dropped when the file is read.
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
    // Without a stored value the file is still rewritten, which clears what the previous case left
    // there.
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
  // A variable must parse as a whole to a number from 0 to 65535, otherwise the file is asked:
  // "5902 " fails on its trailing blank and gives the stored 5901. A leading plus is accepted, a
  // leading blank is not. Zero counts when it comes from the variable, but a stored 0 is out of
  // range and gives 5900.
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
  // This object is kept across the outside rewrite below, so the last lookups show that it holds
  // on to no old value.
  const auto defaults = HelperSettings::userDefaults();
  EXPECT_FALSE(defaults.boolean(HelperSettings::kQuitOnCloseKey));
  ASSERT_TRUE(defaults.setBoolean(HelperSettings::kQuitOnCloseKey, true));
  EXPECT_TRUE(defaults.boolean(HelperSettings::kQuitOnCloseKey));
  // A value changed by another program counts at the next lookup.
  writeDefaults("quitOnClose=false\nscreenSharingPort=5905\n");
  EXPECT_FALSE(defaults.boolean(HelperSettings::kQuitOnCloseKey));
  EXPECT_EQ(HelperSettings::screenSharingPort(), 5905);
}

// A frame is kept under its window's autosave name; a text that is not a frame, as another
// program or an old file may leave, reads as none.
TEST_F(HelperSettingsTest, WindowFramesAreKeptByAutosaveName) {
  const std::string name = HelperSettings::kMainWindowAutosaveName;
  EXPECT_EQ(HelperSettings::windowFrame(name), std::nullopt);
  ASSERT_TRUE(HelperSettings::setWindowFrame(name, {-1280, 40, 560, 660}));
  EXPECT_EQ(HelperSettings::windowFrame(name), (WindowFrame{-1280, 40, 560, 660}));
  EXPECT_EQ(HelperSettings::windowFrame("AnotherWindow"), std::nullopt);
  // A form the user can read and mend.
  std::ifstream file(HelperSettings::userDefaults().path());
  // The exact text is compared, because reading it back through the same class would not show how
  // it is spelled in the file.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[windowFrame]\nZezudazudoHelperMain=-1280 40 560 660\n"), std::string::npos) << text;

  struct Case {
    const char* text;
    std::optional<WindowFrame> frame;
  };
  // A frame is four integers parted by single blanks. Position may be negative, width and height
  // must be at least 1, and 40000 is past the largest size while 99999999999 does not even fit an
  // int.
  const Case cases[] = {
      {"10 20 560 660", WindowFrame{10, 20, 560, 660}},
      {"-32768 32767 1 1", WindowFrame{-32768, 32767, 1, 1}},
      {"10 20 0 660", std::nullopt},
      {"10 20 560 -660", std::nullopt},
      {"10 20 560", std::nullopt},
      {"10 20 560 660 7", std::nullopt},
      {"10  20 560 660", std::nullopt},
      {" 10 20 560 660", std::nullopt},
      {"10 20 560 660 ", std::nullopt},
      {"+10 20 560 660", std::nullopt},
      {"10 20 560 40000", std::nullopt},
      {"10 20 99999999999 660", std::nullopt},
      {"a b c d", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HelperSettings::parseWindowFrame(c.text), c.frame);
    if (c.frame) {
      // An accepted text is exactly what the writer produces, so parsing and writing undo each
      // other.
      EXPECT_EQ(HelperSettings::windowFrameText(*c.frame), c.text);
    }
  }
  // QSettings would read a bare list for a value with commas: no frame either.
  writeDefaults("[windowFrame]\nZezudazudoHelperMain=10, 20, 560, 660\n");
  EXPECT_EQ(HelperSettings::windowFrame(name), std::nullopt);
}

// Each empty part is replaced by itself, so a version without a build number still shows its
// version.
TEST(HelperVersion, MissingPartsReadAsQuestionMarks) {
  EXPECT_EQ(versionText("1.4", "27"), "1.4 (27)");
  EXPECT_EQ(versionText("1.4", ""), "1.4 (?)");
  EXPECT_EQ(versionText("", ""), "? (?)");
  // Equal addresses mean that the text is built once and callers may keep the reference.
  EXPECT_EQ(&helperVersion(), &helperVersion());
  EXPECT_EQ(helperVersion().rfind("0.", 0), 0u) << helperVersion();
  // The build always gives a build number.
  EXPECT_EQ(helperVersion().find('?'), std::string::npos) << helperVersion();
}

}  // namespace
}  // namespace helper
