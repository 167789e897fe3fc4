/*
 * Runs turnserver as a child process inside a fresh directory under /tmp that holds its log, pid
 * file and database. The port is settled before the start, since it goes on the command line. On
 * destruction the child goes first and its directory second.
 */
#include "support/coturn.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testing_support {
namespace {

// A UDP port that is free on both loopback addresses right now.
std::uint16_t freeUdpPort() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  const int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // The port stays 0, which makes bind take one of the kernel's choosing; getsockname then reads
  // it back.
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_addr = in6addr_any;
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  ::close(fd);
  return ntohs(local.sin6_port);
}

}  // namespace

bool Coturn::available() { return haveProgram("turnserver"); }

Coturn::Coturn() {
  char pattern[] = "/tmp/zez-coturn-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  listedDirectory_ = Leftover::path(directory_);
  logPath_ = directory_ + "/turnserver.log";
  port_ = freeUdpPort();
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                               "--no-rfc5780", "-L", "127.0.0.1", "-L", "::1", "-p", std::to_string(port_),
                               "--pidfile", directory_ + "/turnserver.pid", "--userdb", directory_ + "/turndb",
                               "--log-file", "stdout", "--simple-log"},
      logPath_);
}

Coturn::~Coturn() {
  // As a member the child would outlive this body, and its files would be removed while it could
  // still write to them.
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

}  // namespace testing_support
