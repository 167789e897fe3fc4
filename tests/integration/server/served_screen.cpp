/*
 * Starts the server on a port the system picks and learns which one from the program's own log.
 * The constructor returns only once that log names the port, so callers can connect at once. Later
 * checks read the log and /proc afresh on each call.
 */
#include "served_screen.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/program_paths.h"

namespace testing_support {

namespace {

std::vector<std::string> commandLine(std::vector<std::string> arguments, std::vector<std::string> wrapper) {
  std::vector<std::string> argv = std::move(wrapper);
  for (const auto& word : {besideThisProgram(SCREEN_SERVER), std::string("--listen"), std::string("127.0.0.1:0")})
    argv.push_back(word);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

}  // namespace

ServedScreen::ServedScreen(std::vector<std::string> arguments, std::vector<std::string> wrapper)
    : logPath_(directory_.file("screen-server.log")),
      process_(commandLine(std::move(arguments), std::move(wrapper)), logPath_) {
  const std::regex listening("listening 127\\.0\\.0\\.1:([0-9]+)");
  std::smatch found;
  // `found` keeps iterators into this string, so it lives outside the lambda and must stay
  // unchanged until the port is read below.
  std::string text;
  const bool started = waitUntil(
      [&] {
        text = log();
        return std::regex_search(text, found, listening);
      },
      std::chrono::seconds(20));
  if (!started) throw std::runtime_error("screen-server did not start: " + text);
  port_ = static_cast<std::uint16_t>(std::stoi(found[1].str()));
}

std::string ServedScreen::log() const {
  std::ifstream in(logPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

long ServedScreen::residentKiB() const {
  std::ifstream status("/proc/" + std::to_string(process_.pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    // A line such as "VmRSS:   5120 kB" gives 5120: stol skips the blanks and stops before the
    // unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

bool ServedScreen::waitForLog(const std::string& text, std::chrono::milliseconds limit) const {
  return waitUntil([&] { return log().find(text) != std::string::npos; }, limit);
}

}  // namespace testing_support
