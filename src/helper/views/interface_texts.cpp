/*
 * Supplies the wording for the windows and the menu in English or Chinese, either as a fixed text
 * looked up by key or as a sentence built around a name, count, time or date. Both forms of a text
 * stand side by side and go to localized(), which picks one at the moment of the call. Fixed texts
 * come from a constant table whose position is the key's number, a match proved while compiling.
 * No function keeps a result or changes any state, so the main window, which asks again at each
 * redraw, takes up a changed language without being told.
 */
#include "helper/views/interface_texts.h"

#include <array>
#include <utility>

#include "helper/preferred_language.h"

namespace helper::interface_texts {
namespace {

struct Entry {
  // Read only by inKeyOrder(). text() finds an entry by its position and never compares this
  // field, so it exists to let the compiler prove the position right.
  Key key;
  const char* english;
  const char* chinese;
};

// In the order of Key, which text() checks once.
constexpr std::array kTable{
    Entry{Key::mainTitle, "Zezudazudo Helper", "Zezudazudo 助手"},
    Entry{Key::pairingTitle, "Pair a Device", "配对新设备"},
    Entry{Key::requestTitle, "Connection Request", "连接请求"},
    Entry{Key::requestExplanation,
          "If you accept, it can see and use this computer's screen. Decline requests you don't expect.",
          "接受后，对方可以看到并操作这台电脑的屏幕。不是你预期的请求，请拒绝。"},
    Entry{Key::requestRemember, "Accept this device automatically from now on", "以后自动接受这台设备"},
    Entry{Key::decline, "Decline", "拒绝"},
    Entry{Key::accept, "Accept", "接受"},
    Entry{Key::pairController, "Pair a controller", "配对控制设备"},
    Entry{Key::enterCode, "Enter this code in Zezudazudo on the other computer.",
          "在控制端电脑的 Zezudazudo 中输入这组数字。"},
    Entry{Key::copyCode, "Copy code", "复制配对码"},
    Entry{Key::preparingCode, "Generating a pairing code…", "正在生成配对码…"},
    Entry{Key::codeUnavailable, "A numeric code is unavailable. You can still use the pairing link.",
          "数字配对码暂不可用，仍可复制配对链接。"},
    Entry{Key::generateNewCode, "Generate new code", "生成新配对码"},
    Entry{Key::pairingHint,
          "Use the QR code for iPhone or iPad. On a computer, you can also paste the pairing link.",
          "iPhone 或 iPad 可扫描右侧二维码。电脑也可以粘贴配对链接。"},
    Entry{Key::copied, "Copied", "已复制"},
    Entry{Key::copyLink, "Copy Pairing Link", "复制配对链接"},
    Entry{Key::showNewCode, "Show a New Code", "显示新的二维码"},
    Entry{Key::codeExpired, "The code expired.", "二维码已过期。"},
    Entry{Key::waitingForServer, "Waiting for the server…", "正在连接服务器…"},
    Entry{Key::pairedSelect, "Select this computer on the paired device to connect.",
          "在已配对设备上选择这台电脑，即可发起远程连接。"},
    Entry{Key::acceptDeviceAutomatically, "Accept this device's connections automatically",
          "自动接受这台设备的连接"},
    Entry{Key::acceptDeviceExplanation,
          "Turn on for your own devices, so you can connect when nobody is at this computer. Leave off when "
          "someone else helps you: this computer will ask you each time.",
          "连接自己的设备时可以打开，这样没人在电脑旁边也能连上。别人远程协助你时建议关闭，每次连接前这台电脑都会先问你。"},
    Entry{Key::done, "Done", "完成"},
    Entry{Key::screenSharingOff, "Screen Sharing is off.", "“屏幕共享”未开启。"},
    Entry{Key::openHelper, "Open Zezudazudo Helper", "打开 Zezudazudo 助手"},
    Entry{Key::pairDevice, "Pair a Device…", "配对新设备…"},
    Entry{Key::quit, "Quit (remote access stops)", "退出（将无法远程连接）"},
    Entry{Key::relay, "relay", "中继"},
    Entry{Key::direct, "direct", "直连"},
    Entry{Key::disconnect, "Disconnect", "断开"},
    Entry{Key::pairDeviceButton, "Pair a Device…", "配对新设备…"},
    Entry{Key::unknownComputer, "Computer", "电脑"},
    Entry{Key::statusSection, "Status", "状态"},
    Entry{Key::permissionsSection, "For high performance mode", "高性能模式所需权限"},
    Entry{Key::server, "Server", "服务器"},
    Entry{Key::serverConnecting, "Connecting…", "正在连接…"},
    Entry{Key::serverOnline, "Online", "已连接"},
    Entry{Key::screenSharing, "Screen Sharing", "屏幕共享"},
    Entry{Key::checking, "Checking…", "正在检查…"},
    Entry{Key::screenSharingOn, "On", "已开启"},
    Entry{Key::screenSharingOffRow, "Off — devices cannot see this screen", "未开启，设备无法看到这台电脑的屏幕"},
    Entry{Key::openSharingSettings, "Open Sharing Settings", "打开共享设置"},
    Entry{Key::remoteConnection, "Remote connection", "远程连接"},
    Entry{Key::noDeviceConnected, "No device connected", "没有设备连接"},
    Entry{Key::serverNote, "The server only introduces the devices. The screen goes directly between them, encrypted.",
          "服务器只负责牵线，屏幕画面在设备之间直接加密传输，不经过服务器。"},
    Entry{Key::screenRecording, "Screen Recording", "屏幕录制"},
    Entry{Key::accessibility, "Accessibility", "辅助功能"},
    Entry{Key::allowed, "Allowed", "已允许"},
    Entry{Key::notAllowed, "Not allowed", "未允许"},
    Entry{Key::allow, "Allow…", "去授权"},
    Entry{Key::permissionsNote,
          "Needed only when a device chooses high performance. Screen Recording needs an X11 session whose display "
          "answers; Accessibility needs the display's XTEST extension. After “Allow…”, the helper checks again and "
          "opens the desktop's settings if something is still missing. Until then, devices can use standard mode.",
          "只有设备选择“高性能”时才需要。“屏幕录制”需要 X11 会话，且其显示服务器能够应答；“辅助功能”需要显示服务器的 "
          "XTEST 扩展。点“去授权”后，助手会再检查一次，仍缺少时打开桌面的设置。在此之前，设备可以改用标准模式。"},
    Entry{Key::connectionsSection, "Connected now", "当前连接"},
    Entry{Key::noConnection, "When a paired iPhone or iPad connects, it shows here.",
          "已配对的 iPhone 或 iPad 连接后，会显示在这里。"},
    Entry{Key::highPerformance, "High performance", "高性能"},
    Entry{Key::standard, "Standard", "标准"},
    Entry{Key::relayRoute, "Relay", "中继"},
    Entry{Key::directRoute, "Direct", "直连"},
    Entry{Key::devicesSection, "Paired devices", "已配对的设备"},
    Entry{Key::noDevice, "None yet. Click Pair a Device… and scan the code with your iPhone or iPad.",
          "还没有。点“配对新设备…”，用 iPhone 或 iPad 扫码即可。"},
    Entry{Key::acceptAutomaticallyNote, "With Accept automatically off, this computer asks you each time a device connects.",
          "“自动接受”关闭时，每次有设备连接都会先在这台电脑上询问你。"},
    Entry{Key::acceptAutomatically, "Accept automatically", "自动接受"},
    Entry{Key::remove, "Remove", "移除"},
    Entry{Key::removeMessage, "It will no longer be able to connect to this computer until it pairs again.",
          "移除后，这台设备需要重新配对才能再连接这台电脑。"},
    Entry{Key::cancel, "Cancel", "取消"},
    Entry{Key::optionsSection, "Options", "选项"},
    Entry{Key::runAtLogin, "Run at login", "开机后自动运行"},
    Entry{Key::runAtLoginDetail, "After the computer restarts, the helper runs again so paired devices can still connect.",
          "电脑重启后助手会自动运行，已配对的设备才能继续连接。"},
    Entry{Key::quitOnClose, "Quit when the window closes", "关闭窗口时退出程序"},
    Entry{Key::quitOnCloseDetail,
          "Off (the default): closing the window or pressing Ctrl+Q keeps the helper in the tray, and devices can still "
          "connect. To quit, use Quit in the tray icon's menu.",
          "保持关闭（默认）时，关掉窗口或按 Ctrl+Q 后助手仍在系统托盘运行，手机仍可连接。要彻底退出，请用托盘图标菜单里的“退出”。"},
};

// Walks the table while compiling and asks that entry i carries the key numbered i. Were the entry
// for cancel left out, optionsSection would stand in its place, one lower than its own number, and
// the walk would return false there. A duplicate or a swapped pair fails the same way.
constexpr bool inKeyOrder() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (static_cast<std::size_t>(kTable[i].key) != i) return false;
  }
  // The array takes its size from its entries, so the loop alone would accept a table that lacks
  // its last ones. Comparing the size with the last key closes that gap. It holds only while
  // quitOnCloseDetail is the last enumerator: a key appended after it has to be named here in its
  // place.
  return static_cast<std::size_t>(Key::quitOnCloseDetail) + 1 == kTable.size();
}
static_assert(inKeyOrder(), "every key has exactly one entry, in the order of Key");

}  // namespace

// The key's number is the index, with no search and no range check: pairingTitle is 1 and reads
// the second entry, "Pair a Device". Only the enumerators of Key may be passed, which the
// assertion above matches to the entries one for one.
std::string text(Key key) {
  const Entry& entry = kTable[static_cast<std::size_t>(key)];
  return localized(entry.english, entry.chinese);
}

// Each language gets its whole sentence, since the words around the name differ: English puts it
// first and bare, Chinese sets it in quotation marks. The name goes in unchanged, whatever its
// length.
std::string requestHeadline(const std::string& name) {
  return localized(name + " wants to control this computer", "“" + name + "”请求远程控制这台电脑");
}

// The number is printed as it comes, without a lower limit, so the caller decides what to pass at
// the end of the count. 30 gives "Declined automatically in 30 s".
std::string requestCountdown(long seconds) {
  const std::string n = std::to_string(seconds);
  return localized("Declined automatically in " + n + " s", n + " 秒后自动拒绝");
}

// The time arrives already written out and is only set into the sentence, in the middle of the
// Chinese form and at the end of the English one.
std::string codeCountdown(const std::string& time) {
  return localized("One use · expires in " + time, "仅限一次 · " + time + " 后过期");
}

std::string linkCountdown(const std::string& time) {
  return localized("Works once · expires in " + time, "只能用一次 · " + time + " 后过期");
}

std::string pairedWith(const std::string& name) { return localized("Paired with " + name, "已与“" + name + "”配对"); }

// One wording serves singular and plural: 1 gives "1 connection request(s)".
std::string requestCount(std::size_t count) {
  const std::string n = std::to_string(count);
  return localized(n + " connection request(s)", n + " 个连接请求待处理");
}

// Uses the lower-case route words, as the route follows a name. connectionDetail() takes the
// capitalised pair instead; in Chinese the two pairs read the same.
std::string connectionRow(const std::string& name, bool relayed) {
  return name + " · " + text(relayed ? Key::relay : Key::direct);
}

// An empty name is replaced by the general word, giving "This computer: Computer" and not a label
// with nothing after it.
std::string thisComputer(const std::string& name) {
  return localized("This computer: ", "这台电脑：") + (name.empty() ? text(Key::unknownComputer) : name);
}

std::string connectedCount(std::size_t count) {
  const std::string n = std::to_string(count);
  return localized(n + " connected, peer to peer", n + " 台设备已连接（点对点直连）");
}

std::string wantsToConnect(const std::string& name) {
  return localized(name + " wants to connect", "“" + name + "”请求连接");
}

// Joins three independent parts, the duration being worded beforehand: true, false and "5 min"
// give "High performance · Direct · connected for 5 min".
std::string connectionDetail(bool highPerformance, bool relayed, const std::string& duration) {
  return text(highPerformance ? Key::highPerformance : Key::standard) + " · " +
         text(relayed ? Key::relayRoute : Key::directRoute) + " · " +
         localized("connected for ", "已连接 ") + duration;
}

// Does not carry over into larger units: 90 stays "90 s". Choosing between this, minutes() and
// hoursAndMinutes() is up to the caller.
std::string seconds(long seconds) { return std::to_string(seconds) + localized(" s", " 秒"); }

std::string minutes(long minutes) { return std::to_string(minutes) + localized(" min", " 分钟"); }

// The parameter hides the function of the same name, so the call has to be qualified to compile.
// Both parts are written even when zero: 1 and 0 give "1 h 0 min".
std::string hoursAndMinutes(long hours, long minutes) {
  return std::to_string(hours) + localized(" h ", " 小时 ") + interface_texts::minutes(minutes);
}

std::string deviceConnected(bool relayed) {
  return localized("Connected", "已连接") + " · " + text(relayed ? Key::relay : Key::direct);
}

// The date is appended as given, so its style may follow another language than the words before
// it.
std::string neverConnected(const std::string& pairedDate) {
  return localized("Not connected yet · paired ", "还没有连接过 · 配对于 ") + pairedDate;
}

std::string lastConnected(const std::string& dateAndTime) {
  return localized("Not connected · last connected ", "未连接 · 上次连接：") + dateAndTime;
}

// Returns the question as one line of unlimited length; confirmRemoval() breaks it for the dialog
// and shortens it for the title.
std::string removeTitle(const std::string& name) { return localized("Remove " + name + "?", "移除“" + name + "”？"); }

std::string version(const std::string& version) { return localized("Version ", "版本 ") + version; }

}  // namespace helper::interface_texts
