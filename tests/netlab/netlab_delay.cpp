// Holds every packet that netfilter hands to an NFQUEUE for a fixed time, then lets it go:
// the delay of a lab path, since the kernel here has no netem. Packets leave in the order
// they came, each at its arrival time plus the delay (nanosecond timers, not a poll tick).
//   netlab_delay --queue N --delay-ms D
// Runs until SIGTERM or SIGINT, then prints how many packets it held.

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace {

volatile sig_atomic_t stopping = 0;

struct Held {
  std::uint32_t id;
  std::int64_t due;  // monotonic nanoseconds
};

struct State {
  nfq_q_handle* queue = nullptr;
  std::int64_t delay = 0;
  std::deque<Held> held;
  std::uint64_t packets = 0;
  std::size_t mostHeld = 0;
};

std::int64_t monotonicNow() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* context) {
  auto& state = *static_cast<State*>(context);
  const auto* header = nfq_get_msg_packet_hdr(data);
  if (header == nullptr) return 0;
  state.held.push_back({ntohl(header->packet_id), monotonicNow() + state.delay});
  ++state.packets;
  if (state.held.size() > state.mostHeld) state.mostHeld = state.held.size();
  return 0;
}

void release(State& state) {
  const auto now = monotonicNow();
  while (!state.held.empty() && state.held.front().due <= now) {
    nfq_set_verdict(state.queue, state.held.front().id, NF_ACCEPT, 0, nullptr);
    state.held.pop_front();
  }
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "netlab_delay: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int queueNumber = 0;
  double delayMs = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--queue") {
      queueNumber = std::atoi(argv[i + 1]);
    } else if (flag == "--delay-ms") {
      delayMs = std::atof(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: netlab_delay --queue N --delay-ms D\n");
      return 2;
    }
  }
  State state;
  state.delay = static_cast<std::int64_t>(delayMs * 1e6);

  nfq_handle* handle = nfq_open();
  if (handle == nullptr) fail("nfq_open");
  state.queue = nfq_create_queue(handle, static_cast<std::uint16_t>(queueNumber), &onPacket, &state);
  if (state.queue == nullptr) fail("nfq_create_queue");
  // Only the packet ids are needed; the kernel keeps the packets.
  if (nfq_set_mode(state.queue, NFQNL_COPY_META, 0) < 0) fail("nfq_set_mode");
  nfq_set_queue_maxlen(state.queue, 1 << 16);
  nfnl_rcvbufsiz(nfq_nfnlh(handle), 64 << 20);
  const int fd = nfq_fd(handle);

  struct sigaction action{};
  action.sa_handler = [](int) { stopping = 1; };
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  alignas(8) char buffer[65536];
  std::uint64_t overruns = 0;
  while (!stopping) {
    release(state);
    timespec wait{0, 100'000'000};
    if (!state.held.empty()) {
      const auto left = std::max<std::int64_t>(0, state.held.front().due - monotonicNow());
      wait = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    }
    pollfd poll{fd, POLLIN, 0};
    const int ready = ppoll(&poll, 1, &wait, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("ppoll");
    }
    if (ready == 0) continue;
    for (;;) {
      const auto received = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (received < 0) {
        if (errno == ENOBUFS) {
          ++overruns;
          continue;
        }
        break;
      }
      nfq_handle_packet(handle, buffer, static_cast<int>(received));
    }
  }
  // Let what is still held go rather than leaving it to the kernel's queue.
  for (const auto& packet : state.held) nfq_set_verdict(state.queue, packet.id, NF_ACCEPT, 0, nullptr);
  std::printf("netlab_delay: %llu packets held %.1f ms each, at most %zu at once, %llu receive overruns\n",
              static_cast<unsigned long long>(state.packets), delayMs, state.mostHeld,
              static_cast<unsigned long long>(overruns));
  nfq_destroy_queue(state.queue);
  nfq_close(handle);
  return 0;
}
