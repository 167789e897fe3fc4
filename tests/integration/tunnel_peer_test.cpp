// Two tunnel-peer processes, keys and candidates exchanged through files, carry a file
// each way over loopback.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "support/child_process.h"
#include "support/program_paths.h"

namespace {

using testing_support::ChildProcess;

// Runs two peer programs as child processes that find each other through JSON files in one
// temporary directory. Each reads its payload from a ".in" file on standard input and writes what
// it receives to ".out", with messages going to ".log". The test compares each input with the
// other side's output, then looks in the logs for the direct loopback route and the byte counts.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fixed seed gives the same bytes on each run; the cast keeps the low byte of each 32-bit
// draw.
void writeRandomFile(const std::filesystem::path& path, std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  std::ofstream(path, std::ios::binary) << bytes;
}

ChildProcess peer(const std::string& role, const std::filesystem::path& directory, const std::string& me,
                  const std::string& other) {
  const auto in = directory / (role + ".in");
  const auto out = directory / (role + ".out");
  const auto log = directory / (role + ".log");
  // The shell does the redirections, then exec replaces it, so the child's process ID and exit
  // status are the peer's own. Single quotes allow spaces in paths, but not a single quote.
  const std::string command = "exec '" + testing_support::besideThisProgram(ZEZ_TUNNEL_PEER) + "' " + role + " --me '" +
                              (directory / me).string() + "' --peer '" + (directory / other).string() +
                              "' --loopback --timeout 20 < '" + in.string() + "' > '" + out.string() + "' 2> '" +
                              log.string() + "'";
  return ChildProcess({"/bin/sh", "-c", command});
}

TEST(TunnelPeerTest, TwoProcessesCarryAFileEachWay) {
  const auto directory = std::filesystem::temp_directory_path() / ("tunnel-peer-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  // 6 << 20 is 6291456 and 300 << 10 is 307200, the counts expected in the dialing log below.
  writeRandomFile(directory / "dial.in", 6 << 20, 1);
  writeRandomFile(directory / "answer.in", 300 << 10, 2);

  // Both must be running before either wait, as each needs the other's file.
  auto answering = peer("answer", directory, "answer.json", "dial.json");
  auto dialing = peer("dial", directory, "dial.json", "answer.json");
  EXPECT_EQ(dialing.wait(std::chrono::seconds(30)), 0) << readFile(directory / "dial.log");
  EXPECT_EQ(answering.wait(std::chrono::seconds(30)), 0) << readFile(directory / "answer.log");

  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
  EXPECT_TRUE(readFile(directory / "dial.in") == readFile(directory / "answer.out"));
  EXPECT_TRUE(readFile(directory / "answer.in") == readFile(directory / "dial.out"));
  const auto answerLog = readFile(directory / "answer.log");
  const auto dialLog = readFile(directory / "dial.log");
  EXPECT_NE(answerLog.find("Accepted direct 127.0.0.1:"), std::string::npos) << answerLog;
  EXPECT_NE(dialLog.find("Connected direct 127.0.0.1:"), std::string::npos) << dialLog;
  EXPECT_NE(dialLog.find("sent 6291456 bytes, received 307200 bytes, route local"), std::string::npos) << dialLog;
  std::filesystem::remove_all(directory);
}

TEST(TunnelPeerTest, BadArgumentsGetAClearError) {
  ChildProcess bad({testing_support::besideThisProgram(ZEZ_TUNNEL_PEER), "dial", "--me", "x"});
  // This is a raw wait status with the exit code in its second byte: code 2 gives 512.
  EXPECT_EQ(bad.wait(std::chrono::seconds(10)), 2 << 8);
}

}  // namespace
