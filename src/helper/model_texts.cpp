/*
 * Builds the texts the helper shows, each in English and Chinese with localized() choosing between
 * them, and also picks a symbol name for the host's state and checks a typed server address. The
 * functions keep no state of their own: each result follows from the arguments and the chosen
 * language. Device names and failure reasons go in as they come, untranslated.
 */
#include "helper/model_texts.h"

#include "helper/preferred_language.h"

namespace helper::model_texts {
namespace {

// Only the Chinese sentences put the name in quotation marks; the English ones insert it bare.
std::string quotedChinese(const std::string& name) { return "“" + name + "”"; }

}  // namespace

std::string notStarted() { return localized("Not started", "未启动"); }

std::string invalidServerAddress() { return localized("The server address is not valid", "服务器地址无效"); }

std::string statusText(const tunnel::TunnelHostStatus& status) {
  using Case = tunnel::TunnelHostStatus::Case;
  switch (status.kind) {
    case Case::connecting:
      return localized("Connecting to the server…", "正在连接服务器…");
    case Case::online:
      return localized("Online — paired devices can connect", "在线，已配对的设备可以连接");
    case Case::offline:
      break;
  }
  // Only the offline case gets here, since the others return inside the switch. The reason is
  // matched exactly, and any other one is shown as it stands after the prefix.
  if (status.reason == "replaced") {
    return localized("Offline: another copy of Zezudazudo Helper with this computer's identity is running.",
                     "离线：另一个使用这台电脑身份的 Zezudazudo 助手正在运行。");
  }
  return localized("Offline: ", "离线：") + status.reason;
}

std::string menuSymbol(const tunnel::TunnelHostStatus& status, bool hasRequests, bool hasConnections) {
  using Case = tunnel::TunnelHostStatus::Case;
  // The order sets the priority: a waiting request wins even while offline. Connections count only
  // while online, so connecting with a connection still open gives plain "display".
  if (hasRequests) return "bell.badge";
  if (status.kind == Case::offline) return "display.trianglebadge.exclamationmark";
  if (status.kind == Case::online && hasConnections) return "display.and.arrow.down";
  return "display";
}

std::string declined(const std::string& name) {
  return localized("Declined " + name + "'s request.", "已拒绝" + quotedChinese(name) + "的连接请求。");
}

std::string expired(const std::string& name) {
  return localized("Nobody answered " + name + "'s request, so it was declined.",
                   quotedChinese(name) + "的连接请求无人应答，已自动拒绝。");
}

std::string needsAccessibility() {
  return localized(
      "A device chose high performance, but Zezudazudo Helper may not control this computer (Accessibility).",
      "有设备选择了“高性能”，但 Zezudazudo 助手还没有“辅助功能”权限，无法控制这台电脑。");
}

std::string needsScreenRecording() {
  return localized(
      "A device chose high performance, but Zezudazudo Helper cannot record the screen. It needs an X11 session "
      "whose display answers.",
      "有设备选择了“高性能”，但 Zezudazudo 助手无法录制屏幕：需要 X11 会话，且其显示服务器能够应答。");
}

std::string connected(const std::string& name) {
  return localized(name + " connected.", quotedChinese(name) + "已连接。");
}

std::string connectedHighPerformance(const std::string& name) {
  return localized(name + " connected (high performance).", quotedChinese(name) + "已连接（高性能）。");
}

std::string screenSharingOff(const std::string& name) {
  return localized(name + " tried to connect, but Screen Sharing is off.",
                   quotedChinese(name) + "尝试连接，但这台电脑没有打开“屏幕共享”。");
}

std::string disconnected(const std::string& name) {
  return localized(name + " disconnected.", quotedChinese(name) + "已断开。");
}

std::string paired(const std::string& name) { return localized("Paired with " + name, "已与" + quotedChinese(name) + "配对"); }

std::string pairingNotSaved(const std::string& name, const std::string& reason) {
  return localized("Couldn't pair with " + name + ": the paired devices cannot be saved (" + reason +
                       "). The same code works again once they can.",
                   "无法与" + quotedChinese(name) + "配对：已配对的设备无法保存（" + reason + "）。问题解决后，同一个配对码仍可使用。");
}

std::string loginItemFailed(const std::string& description) {
  // The description is appended outside localized(), so it reads the same in both languages.
  return localized("Couldn't change the login item: ", "无法修改登录项：") + description;
}

std::optional<platform::Url> signalingAddress(const std::string& text) {
  // Only spaces and tabs are trimmed; a line break stays in the text and is left to the parser.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t begin = 0, end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  auto url = platform::Url::parse(std::string_view(text).substr(begin, end - begin));
  if (!url) return std::nullopt;
  const std::string scheme = url->scheme();
  // Only the two WebSocket schemes pass, so an https address gives none even though it parses.
  if (scheme != "wss" && scheme != "ws") return std::nullopt;
  // A URL can parse and still name no host, which would leave nothing to connect to.
  if (url->host().empty()) return std::nullopt;
  return url;
}

}  // namespace helper::model_texts
