#pragma once

// Benchmarks that start a tunnel endpoint run in a network namespace of their own with only
// loopback up: host candidates list every address of the machine, and punching sends to
// every candidate of the peer.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace bench {

// Moves the process into a new network namespace and brings its loopback up; needs root.
inline bool enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return false;
  }
  const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  const bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &request) == 0 &&
                  ((request.ifr_flags |= IFF_UP), ::ioctl(control, SIOCSIFFLAGS, &request) == 0);
  if (control >= 0) ::close(control);
  if (!up) std::perror("bringing lo up");
  return up;
}

}  // namespace bench
