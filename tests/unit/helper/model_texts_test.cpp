// The model's texts in both languages, the status line, the menu-bar symbol and the check
// of the signaling address.

#include <gtest/gtest.h>

#include "helper/model_texts.h"
#include "helper/preferred_language.h"
#include "unit/helper/environment_guard.h"

namespace helper {
namespace {

using testing::EnvironmentGuard;
using Status = tunnel::TunnelHostStatus;

// Runs through the precedence of the four variables. LANGUAGE comes first and only its first entry
// counts: en_GB:zh_CN is English although Chinese follows. An empty LANGUAGE counts as unset, and
// LC_ALL set to C switches it off, so zh_CN with C is not Chinese.
TEST(PreferredLanguage, TheFirstEntryDecides) {
  struct Case {
    std::optional<std::string> language, all, messages, lang;
    bool chinese;
  };
  const Case cases[] = {
      {"zh_CN:en", std::nullopt, std::nullopt, "en_US.UTF-8", true},
      {"en_GB:zh_CN", std::nullopt, std::nullopt, "zh_CN.UTF-8", false},
      {std::nullopt, "zh_TW.UTF-8", std::nullopt, "en_US.UTF-8", true},
      {std::nullopt, std::nullopt, "zh_CN.UTF-8", "en_US.UTF-8", true},
      {"zh_CN", "C", std::nullopt, std::nullopt, false},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
      {"", std::nullopt, std::nullopt, "zh_HK.UTF-8", true},
  };
  for (const auto& c : cases) {
    // A new guard for each case, and all four variables set each time, the absent ones too.
    // Otherwise a value from the machine or an earlier case could decide the result.
    EnvironmentGuard environment;
    environment.set("LANGUAGE", c.language);
    environment.set("LC_ALL", c.all);
    environment.set("LC_MESSAGES", c.messages);
    environment.set("LANG", c.lang);
    EXPECT_EQ(prefersChinese(), c.chinese) << firstPreferredLanguage();
  }
}

class ModelTextsTest : public ::testing::Test {
 protected:
  // LANGUAGE would outrank the LC_ALL set here and in chinese(), so it has to be cleared for
  // either to take effect.
  void SetUp() override {
    environment_.set("LANGUAGE", std::nullopt);
    environment_.set("LC_ALL", "en_US.UTF-8");
  }
  void chinese() { environment_.set("LC_ALL", "zh_CN.UTF-8"); }
  EnvironmentGuard environment_;
};

TEST_F(ModelTextsTest, StatusLines) {
  // The reason is matched exactly. Only the bare word replaced gets the long explanation; with a
  // trailing space it is an ordinary reason and is printed as it came.
  const std::pair<Status, const char*> english[] = {
      {Status::connecting(), "Connecting to the server…"},
      {Status::online(), "Online — paired devices can connect"},
      {Status::offline("replaced"),
       "Offline: another copy of Zezudazudo Helper with this computer's identity is running."},
      {Status::offline("replaced "), "Offline: replaced "},
      {Status::offline("The signaling server closed the connection"),
       "Offline: The signaling server closed the connection"},
  };
  for (const auto& [status, text] : english) EXPECT_EQ(model_texts::statusText(status), text) << status;
  chinese();
  EXPECT_EQ(model_texts::statusText(Status::online()), "在线，已配对的设备可以连接");
  EXPECT_EQ(model_texts::statusText(Status::offline("disconnected")), "离线：disconnected") << "reasons stay English";
  EXPECT_EQ(model_texts::statusText(Status::offline("replaced")), "离线：另一个使用这台电脑身份的 Zezudazudo 助手正在运行。");
}

TEST_F(ModelTextsTest, MenuSymbols) {
  struct Case {
    Status status;
    bool requests, connections;
    const char* symbol;
  };
  // The rows fix an order of precedence. A waiting request wins over any status, then offline
  // shows its warning even while connections exist. The arrow needs both online and a connection:
  // while connecting, an open connection still gives the plain display.
  const Case cases[] = {
      {Status::online(), true, true, "bell.badge"},
      {Status::offline("x"), true, false, "bell.badge"},
      {Status::offline("x"), false, true, "display.trianglebadge.exclamationmark"},
      {Status::online(), false, true, "display.and.arrow.down"},
      {Status::online(), false, false, "display"},
      {Status::connecting(), false, true, "display"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model_texts::menuSymbol(c.status, c.requests, c.connections), c.symbol) << c.status;
  }
}

TEST_F(ModelTextsTest, EventTextsInBothLanguages) {
  // A lambda and not a stored list, because each text is worded in the language in force when it
  // is called. It runs once before and once after the switch, and its order must match both
  // expected lists.
  const auto all = [] {
    return std::vector{model_texts::declined("Bob"),  model_texts::expired("Bob"),
                       model_texts::connected("Bob"), model_texts::connectedHighPerformance("Bob"),
                       model_texts::screenSharingOff("Bob"), model_texts::disconnected("Bob"),
                       model_texts::paired("Bob"),   model_texts::notStarted(),
                       model_texts::invalidServerAddress(),
                       model_texts::pairingNotSaved("Bob", "No space left on device")};
  };
  EXPECT_EQ(all(), (std::vector<std::string>{"Declined Bob's request.",
                                              "Nobody answered Bob's request, so it was declined.",
                                              "Bob connected.", "Bob connected (high performance).",
                                              "Bob tried to connect, but Screen Sharing is off.", "Bob disconnected.",
                                              "Paired with Bob", "Not started", "The server address is not valid",
                                              "Couldn't pair with Bob: the paired devices cannot be saved (No space "
                                              "left on device). The same code works again once they can."}));
  // In Chinese the device name gains quotation marks, while the system's reason for the failed
  // save is passed through in English.
  chinese();
  EXPECT_EQ(all(), (std::vector<std::string>{"已拒绝“Bob”的连接请求。", "“Bob”的连接请求无人应答，已自动拒绝。",
                                              "“Bob”已连接。", "“Bob”已连接（高性能）。",
                                              "“Bob”尝试连接，但这台电脑没有打开“屏幕共享”。", "“Bob”已断开。",
                                              "已与“Bob”配对", "未启动", "服务器地址无效",
                                              "无法与“Bob”配对：已配对的设备无法保存（No space left on device）。问题解决后，"
                                              "同一个配对码仍可使用。"}));
}

TEST(SignalingAddress, SchemeHostAndBlanks) {
  const std::pair<const char*, bool> cases[] = {
      {"wss://signal.example/zezudazudo/signal", true},
      {"ws://127.0.0.1:8080/x", true},
      {" \twss://h/x \t", true},
      {"wss://h/x\n", false},
      {"WSS://h/x", false},
      {"https://h/x", false},
      {"ftp://h", false},
      {"wss:///x", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(model_texts::signalingAddress(text).has_value(), valid) << '"' << text << '"';
  }
  // The blanks are removed from the result as well, not just overlooked in the check, so the
  // address can be used as returned.
  EXPECT_EQ(model_texts::signalingAddress("  wss://h/x ")->text(), "wss://h/x");
}

}  // namespace
}  // namespace helper
