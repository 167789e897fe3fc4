// The login item's autostart entry and its two rules: the switch follows the entry, the
// first run from the installed location turns it on once, and nothing happens from a build
// folder or with the home override.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "helper/helper_environment.h"
#include "helper/helper_settings.h"
#include "helper/login_item.h"
#include "support/temp_dir.h"
#include "unit/helper/environment_guard.h"

namespace helper {
namespace {

namespace fs = std::filesystem;
using testing::EnvironmentGuard;

// Runs LoginItem against an autostart folder inside a temporary directory and checks the desktop
// file it leaves there, read back whole as text. The fixture redirects the environment before each
// of its tests, so items built afterwards resolve their entry path below that directory. Most
// checks go through update, whose result is the switch's resulting state, while a failure is told
// only through the problem argument. The last test needs no fixture, as it checks the quoting of a
// path alone.
std::string readText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Members are destroyed in reverse order, so the environment is put back before the directory it
// points to goes.
class LoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set("XDG_CONFIG_HOME", config_.path().string());
    environment_.set(kHelperHomeVariable, std::nullopt);
    environment_.set("LANGUAGE", std::nullopt);
    // Fixes the language, since a later test compares the English start of the problem text.
    environment_.set("LC_ALL", "C");
  }
  // The pair is the executable's path and the install prefix; here the first lies below the
  // second, in fromBuildTree it does not.
  LoginItem installed() const { return LoginItem({"/opt/zez/bin/zezudazudo-helper", "/opt/zez"}); }
  LoginItem fromBuildTree() const { return LoginItem({"/home/someone/build/src/helper/zezudazudo-helper", "/opt/zez"}); }

  testing_support::TempDir config_;
  EnvironmentGuard environment_;
};

TEST_F(LoginItemTest, TheFirstRunFromTheInstalledLocationWritesTheEntryOnce) {
  const auto defaults = HelperSettings::userDefaults();
  const LoginItem item = installed();
  ASSERT_TRUE(item.offerOnFirstRun(defaults));
  EXPECT_TRUE(defaults.boolean(HelperSettings::kLoginItemOfferedKey));
  std::optional<std::string> problem;
  EXPECT_TRUE(item.update(true, problem));
  EXPECT_FALSE(problem);
  const std::string entry = readText(item.entry().path());
  EXPECT_EQ(item.entry().path(), config_.path() / "autostart" / "app.zezudazudo.Helper.desktop");
  // The newlines on both sides pin the whole line, so added quotes or a further argument would
  // fail here.
  EXPECT_NE(entry.find("\nExec=/opt/zez/bin/zezudazudo-helper --login-item\n"), std::string::npos) << entry;
  EXPECT_TRUE(item.enabled());

  // The user turns it off: the rule never turns it on again.
  EXPECT_FALSE(item.update(false, problem));
  EXPECT_FALSE(fs::exists(item.entry().path()));
  // The entry is gone again by now, so this refusal must come from the mark in the defaults, not
  // from a file being present.
  EXPECT_FALSE(item.offerOnFirstRun(defaults));
  EXPECT_FALSE(item.update(false, problem)) << "removing what is not there is no failure";
  EXPECT_FALSE(problem);
}

// Session managers skip an entry they cannot parse; an install path with blanks and quotes
// must still give one that desktop-file-validate accepts.
TEST_F(LoginItemTest, TheEntryPassesTheDesktopValidator) {
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) GTEST_SKIP() << "no desktop-file-validate";
  for (const std::string executable : {"/opt/zez/bin/zezudazudo-helper", "/opt/Zez Apps/it's 100%/zezudazudo-helper"}) {
    const LoginItem item({executable, "/opt"});
    std::optional<std::string> problem;
    ASSERT_TRUE(item.update(true, problem));
    const std::string command = "desktop-file-validate '" + item.entry().path().string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << executable << "\n" << readText(item.entry().path());
  }
}

TEST_F(LoginItemTest, NoFirstRunFromABuildTreeOrWithTheHomeOverride) {
  const auto defaults = HelperSettings::userDefaults();
  EXPECT_FALSE(fromBuildTree().runsFromInstalledLocation());
  EXPECT_FALSE(fromBuildTree().offerOnFirstRun(defaults));
  // From here the executable is the installed one, so the override alone accounts for the refusal.
  environment_.set(kHelperHomeVariable, "");
  EXPECT_FALSE(installed().offerOnFirstRun(defaults));
  EXPECT_FALSE(fs::exists(defaults.path())) << "the offer stays unmarked, to be tried again";
  // /opt/zezebra begins with the same characters as /opt/zez but is a sibling folder, so a plain
  // text prefix comparison would wrongly match.
  EXPECT_FALSE(LoginItem({"/opt/zezebra/bin/x", "/opt/zez"}).runsFromInstalledLocation());
}

TEST_F(LoginItemTest, AnEntryTheDesktopTurnedOffIsNotEnabled) {
  const LoginItem item = installed();
  // An ofstream creates no folders, and without this its writes would fail silently.
  fs::create_directories(item.entry().path().parent_path());
  for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    // The temporary stream truncates the file and closes at the end of the statement, so enabled()
    // reads just this one variant.
    std::ofstream(item.entry().path()) << "[Desktop Entry]\nType=Application\n" << line << "\n";
    EXPECT_FALSE(item.enabled()) << line;
  }
  // The key's presence is not enough to disable the entry; its value counts.
  std::ofstream(item.entry().path()) << "[Desktop Entry]\nType=Application\nHidden=false\n";
  EXPECT_TRUE(item.enabled());
}

TEST_F(LoginItemTest, AReadOnlyAutostartFolderGivesTheProblemAndTheSwitchFallsBack) {
  if (::geteuid() == 0) {
    // Root writes anywhere: an autostart path that is a file stands in for the folder.
    std::ofstream(config_.path() / "autostart") << "not a folder";
  } else {
    // Mode 0500 lets the owner list and enter the folder but create nothing in it, so writing the
    // entry fails.
    fs::create_directories(config_.path() / "autostart");
    ::chmod((config_.path() / "autostart").c_str(), 0500);
  }
  std::optional<std::string> problem;
  EXPECT_FALSE(installed().update(true, problem));
  ASSERT_TRUE(problem);
  // Searching backwards from position 0 can match only at the start, which makes this a
  // starts-with test.
  EXPECT_EQ(problem->rfind("Couldn't change the login item: ", 0), 0u) << *problem;
  EXPECT_GT(problem->size(), std::string("Couldn't change the login item: ").size());
  // The same item description now gives a Chinese text, so the language is looked up at the call
  // and not kept from the first one.
  environment_.set("LC_ALL", "zh_CN.UTF-8");
  problem.reset();
  installed().update(true, problem);
  EXPECT_EQ(problem->rfind("无法修改登录项：", 0), 0u) << *problem;
}

TEST(AutostartExec, ArgumentsAreQuotedWhereTheRulesAskForIt) {
  // The literals carry C++ escaping as well: a path with one backslash comes out with four, a
  // blank puts the whole argument in double quotes, and 100% becomes 100%% without quotes, because
  // a single percent sign starts a field code in Exec.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/zezudazudo-helper", "/usr/bin/zezudazudo-helper"},
      {"/home/a b/helper", "\"/home/a b/helper\""},
      {"/opt/$x/helper", "\"/opt/\\$x/helper\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/100%/helper", "/opt/100%%/helper"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(platform::AutostartEntry::execArgument(text), expected) << text;
}

}  // namespace
}  // namespace helper
