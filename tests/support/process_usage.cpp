/*
 * Reads a process's figures from the text files under /proc/<pid>. The processor share comes from
 * two readings of the total time, one on each side of a sleep.
 */
#include "support/process_usage.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace testing_support {
namespace {

std::string procFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

double cpuSeconds(pid_t pid) {
  const std::string stat = procFile(pid, "stat");
  // Fields 14 and 15 (utime, stime) count from after the command name, which may hold spaces.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // The first field after the name is number 3, the state. With 100 ticks a second, utime 150 and
  // stime 50 give 2 seconds.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpuShareOver(pid_t pid, std::chrono::milliseconds window) {
  const double before = cpuSeconds(pid);
  std::this_thread::sleep_for(window);
  // Half a second of work in a window of 2 s gives 0.25; a process with several busy threads can
  // exceed 1.
  return (cpuSeconds(pid) - before) / std::chrono::duration<double>(window).count();
}

std::size_t residentKiB(pid_t pid) {
  std::istringstream status(procFile(pid, "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  // A process without a VmRSS line, such as one that has ended, counts as 0.
  return 0;
}

}  // namespace testing_support
