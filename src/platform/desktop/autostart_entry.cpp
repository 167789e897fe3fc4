/*
 * Manages one desktop entry file in the autostart folder under the configuration home. Each call
 * works on the file itself and nothing is cached, so a change made by the desktop or the user
 * shows at the next enabled(). Enabling replaces the whole file, which also drops a line that had
 * turned the entry off, and disabling deletes it.
 */
#include "platform/desktop/autostart_entry.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/xdg_directories.h"

namespace platform {
namespace {

std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

}  // namespace

AutostartEntry::AutostartEntry(std::string identifier) : identifier_(std::move(identifier)) {}

std::filesystem::path AutostartEntry::path() const { return configHome() / "autostart" / (identifier_ + ".desktop"); }

bool AutostartEntry::enabled() const {
  std::ifstream in(path());
  // A file that cannot be opened counts as off, whether it is missing or unreadable.
  if (!in) return false;
  bool inEntry = false;
  std::string line;
  while (std::getline(in, line)) {
    line = trimmed(line);
    if (line.starts_with('[')) {
      // Other groups may use the same keys, so only lines under this header count.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    // A commented line needs no case of its own: "#Hidden=true" gives the key "#Hidden", which
    // matches nothing.
    const std::string key = trimmed(line.substr(0, equals));
    const std::string value = trimmed(line.substr(equals + 1));
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) return false;
  }
  // Neither key is required: a file without them, even an empty one, is enabled.
  return true;
}

void AutostartEntry::enable(const std::string& name, const std::filesystem::path& executable,
                            const std::string& argument) const {
  const auto file = path();
  createDirectories(file.parent_path(), 0700);
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + execArgument(executable.string()) +
                           " " + execArgument(argument) + "\nTerminal=false\nNoDisplay=true\n";
  writeFileAtomically(file, view(text), 0644);
}

void AutostartEntry::disable() const {
  const auto file = path();
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), "cannot remove " + file.string());
  }
}

std::string AutostartEntry::execArgument(const std::string& text) {
  // Reserved characters need the argument in double quotes, inside which ", `, $ and \ are
  // escaped; the value is itself a string of the entry, where each \ is written twice.
  // A % starts a field code anywhere and is written twice.
  const bool plain = !text.empty() && text.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos;
  // A % alone does not call for quotes: 50% comes out as 50%%.
  if (plain) {
    std::string out;
    for (const char c : text) out += c == '%' ? std::string("%%") : std::string(1, c);
    return out;
  }
  // Empty text takes this path too and becomes "", so that it still counts as an argument.
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '%') {
      quoted += "%%";
    } else if (c == '"' || c == '`' || c == '$') {
      quoted += "\\";
      quoted += c;
    } else if (c == '\\') {
      // Four backslashes for one: the quoting makes two of it, and the entry's string doubles each
      // of those.
      quoted += "\\\\\\\\";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

}  // namespace platform
