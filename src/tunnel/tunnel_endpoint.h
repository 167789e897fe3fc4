#pragma once

// One UDP port of this device on which encrypted tunnel sessions run. It answers Noise IK
// handshakes from keys its owner authorises and hands each new session to the owner as a
// TunnelConnection; it also dials peers over their candidates, spare ports and a relay.
//
// All state lives on one strand of the endpoint's own. Socket handlers and timers hold the
// endpoint weakly; every TunnelConnection holds it strongly. Public asynchronous calls hop
// onto the strand and wait for a one-shot completion that is resumed on the caller's own
// executor, never inline on the strand. close() only submits its work.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/bytes.h"
#include "platform/io_pool.h"
#include "platform/one_shot.h"
#include "rfb/byte_stream.h"
#include "tunnel/candidate.h"
#include "tunnel/datagram.h"
#include "tunnel/device_identity.h"
#include "tunnel/dial_table.h"
#include "tunnel/handshake_init_budget.h"
#include "tunnel/handshake_replay_guard.h"
#include "tunnel/path.h"
#include "tunnel/punch.h"
#include "tunnel/peer_keys.h"
#include "tunnel/relay_ticket.h"
#include "tunnel/socket_address.h"
#include "tunnel/spare_sockets.h"
#include "tunnel/tunnel_error.h"
#include "tunnel/tunnel_session.h"
#include "tunnel/tunnel_statistics.h"
#include "tunnel/udp_socket.h"

namespace tunnel {

class TunnelConnection;

class TunnelEndpoint : public std::enable_shared_from_this<TunnelEndpoint> {
 public:
  // Called on the strand with the peer's agreement key; must not wait for the strand.
  using Authorize = std::function<bool(platform::ByteView peerAgreementKey)>;
  // Called on the strand with each new responder-side connection.
  using OnConnection = std::function<void(std::shared_ptr<TunnelConnection>)>;
  using Log = std::function<void(const std::string&)>;

  static constexpr double kUnconfirmedLifetime = 15.0;
  static constexpr double kConfirmationInterval = 0.25;
  static constexpr double kRemovalAfterClose = 5.0;
  static constexpr double kRoundInterval = 0.5;
  static constexpr double kRelayDelay = 1.0;
  static constexpr std::size_t kMaximumRounds = DialTable::kMaximumRounds;
  static constexpr int kMaximumSpareSockets = 128;
  // The descriptors a process with endpoints may hold: each dial that opens its spare
  // sockets holds 128 more, and the usual soft limit of 1024 would stop the eighth.
  static constexpr unsigned long kOpenFilesTarget = 4096;
  // Handshake inits answered per second at most, with a burst of as many: far above what
  // dialing peers send (one init per candidate and round), far below what would crowd the
  // live sessions off the strand, since each init costs a key agreement before it can fail.
  static constexpr double kInitsPerSecond = 500;

  // Opens the main socket on `port` (0: any free port). Throws TunnelError::socket when it
  // cannot be opened. The default `authorize` refuses every key.
  static std::shared_ptr<TunnelEndpoint> create(DeviceIdentity identity, std::uint16_t port, bool includeLoopback,
                                                Authorize authorize = {}, OnConnection onConnection = {},
                                                platform::IoContext& context = platform::IoPool::shared().context());
  ~TunnelEndpoint();
  TunnelEndpoint(const TunnelEndpoint&) = delete;
  TunnelEndpoint& operator=(const TunnelEndpoint&) = delete;

  const DeviceIdentity& identity() const { return identity_; }
  std::uint16_t localPort() const { return localPort_; }
  const platform::Strand& strand() const { return strand_; }

  // The owner sets these right after construction; they may be read from any thread.
  double simulatedLoss() const { return simulatedLoss_.load(); }
  void setSimulatedLoss(double probability) { simulatedLoss_.store(probability); }
  bool relayOnly() const { return relayOnly_.load(); }
  void setRelayOnly(bool value) { relayOnly_.store(value); }
  bool closesWhenIdle() const { return closesWhenIdle_.load(); }
  void setClosesWhenIdle(bool value) { closesWhenIdle_.store(value); }
  void setLog(Log log);

  // Reads constants only; callable from any thread.
  std::vector<Candidate> hostCandidates() const;

  // Submits the closing and returns at once. Pending reads, writes and dials fail with
  // TunnelError::closed; no RESET or FIN is sent.
  void close();
  // Resets every session as its connection's cancel() would, and returns once the resets
  // have left: an owner about to exit tells each peer so, where a peer left alone would see
  // the end only at its idle time-out. The endpoint stays open.
  boost::asio::awaitable<void> cancelSessions();

  // Dials the peer in rounds every 0.5 s until a reply or `timeout` seconds. Throws
  // TunnelError::closed, unreachable or invalidKey. Cancelling the caller does not stop it.
  boost::asio::awaitable<std::shared_ptr<TunnelConnection>> connect(PeerKeys to, std::vector<Candidate> candidates,
                                                                    std::optional<RelayTicket> relay, double timeout);

  // The main socket's public address as the STUN server at `server` (a host name or an
  // address literal) sees it, as a reflexive candidate. Throws TunnelError::signaling when
  // the name does not resolve, timedOut after `timeout` seconds without an answer, closed.
  boost::asio::awaitable<Candidate> reflexiveCandidate(std::string server, std::uint16_t port, double timeout);
  // The addresses that the server's first IPv4 address reports for three fresh ports, as
  // one line; never fails (problems become the text).
  boost::asio::awaitable<std::string> describeNAT(std::string server, std::uint16_t port);
  // Probes towards a peer's candidates from the main socket for `duration` seconds, and
  // keeps a relay session open when a ticket is given; returns at once. A new punch for the
  // same peer key replaces the one still running, so one peer never has two.
  void punch(std::vector<Candidate> towards, std::optional<RelayTicket> relay, double duration,
             platform::Bytes peerKey);
  static std::vector<std::uint16_t> neighbourPorts(std::uint16_t port, int radius);

  static constexpr double kReflexiveResends[] = {0.0, 0.3, 0.8};

  // A snapshot of the endpoint's tables, for diagnostics and tests.
  struct Counts {
    std::size_t sessions = 0;
    std::size_t dials = 0;
    std::size_t rounds = 0;
    std::size_t spareSockets = 0;
    std::size_t handshakeKeys = 0;
    std::size_t punches = 0;
    std::size_t stunWaiters = 0;
    bool closed = false;
  };
  boost::asio::awaitable<Counts> counts();

 private:
  friend class TunnelConnection;
  // Lets tests reach the two diagnostic settings that have no public accessor.
  friend struct TunnelEndpointTesting;
  struct Token {};

 public:
  TunnelEndpoint(Token, DeviceIdentity identity, bool includeLoopback, Authorize authorize, OnConnection onConnection,
                 platform::IoContext& context);

 private:
  using Session = TunnelSession;

  // Intake, on the strand.
  void handle(platform::ByteView datagram, const SocketAddress& sender);
  void dispatch(const Recognised& recognised, const Path& via);
  void handleInit(const HandshakeInit& init, const Path& via);
  void handleReply(const HandshakeReply& reply, const Path& via);
  void handleData(const DataDatagram& data, const Path& via);
  void send(platform::ByteView packet, const Path& via);
  template <typename Deliver>
  void along(const Path& via, platform::ByteView packet, Deliver deliver);
  // Sends at once outside a batch of received datagrams, at the batch's end inside one.
  void queue(platform::ByteView packet, const Path& via);
  void endBatch();
  void sendQueued();
  std::uint32_t newIndex() const;
  static void failWaiters(Session& session, const std::exception_ptr& error);
  void removeSession(std::uint32_t index, const TunnelError& error);
  void closeNow();
  void closeWhenIdle();
  std::shared_ptr<TunnelConnection> makeConnection(const Session& session);
  std::shared_ptr<Log> logSink() const;
  void log(const std::string& line) const;

  // Stream service, on the strand.
  void schedule(Session& session);
  void timerFired(std::uint32_t index, std::uint64_t generation);
  void flush(Session& session);
  // False when the session was removed because its stream closed.
  bool serviceWaiters(Session& session);
  void read(std::uint32_t index, std::size_t maximum, platform::OneShotResolver<platform::Bytes> continuation);
  void write(std::uint32_t index, platform::Bytes data, platform::OneShotResolver<void> continuation);
  void finish(std::uint32_t index);
  void cancel(std::uint32_t index);
  std::optional<TunnelStatistics> statistics(std::uint32_t index) const;
  std::optional<rfb::ByteStream::Delivery> delivery(std::uint32_t index) const;
  void watchEnd(std::uint32_t index, platform::OneShotResolver<void> watcher);
  static void endWatches(Session& session);

  // Dialing, on the strand.
  void startDial(PeerKeys to, const std::vector<Candidate>& candidates, std::optional<Path> relay, double timeout,
                 platform::OneShotResolver<std::shared_ptr<TunnelConnection>> continuation);
  void armRound(TunnelDial& dial, double timeout);
  void sendRound(const std::string& dialID, double timeout);
  std::optional<platform::Bytes> makeHandshake(const std::string& dialID);
  void openSpareSockets(const std::string& dialID);
  void handleSpare(int index, platform::ByteView datagram, const SocketAddress& sender);
  void finishDial(const std::string& dialID, std::shared_ptr<TunnelConnection> connection,
                  std::optional<TunnelError> error, std::optional<int> keepingSpare);
  void endDials(const TunnelError& error);

  // Reflexive candidates and punching, on the strand.
  void startReflexiveQuery(const SocketAddress& server, platform::OneShotResolver<SocketAddress> continuation,
                           double timeout);
  void startPunch(const std::vector<Candidate>& towards, std::optional<Punch::Relay> relay, double duration,
                  const platform::Bytes& peerKey);
  void cancelPunches();

  const DeviceIdentity identity_;
  platform::Strand strand_;
  std::shared_ptr<UDPSocket> socket_;
  std::uint16_t localPort_ = 0;
  const bool includeLoopback_;
  const Authorize authorize_;
  const OnConnection onConnection_;
  // Set once the main socket is stored; datagrams that arrive before are dropped.
  std::atomic<bool> ready_{false};

  std::atomic<double> simulatedLoss_{0};
  std::atomic<bool> relayOnly_{false};
  std::atomic<bool> closesWhenIdle_{false};
  bool dropsHandshakesFromItsOwnPort_ = false;
  double spareSocketDelay_ = 1.0;
  mutable std::mutex logMutex_;
  std::shared_ptr<Log> log_;

  std::unordered_map<std::uint32_t, std::unique_ptr<Session>> sessions_;
  DialTable dials_;
  std::map<platform::Bytes, platform::OneShotResolver<SocketAddress>> stunWaiters_;
  std::map<std::string, std::shared_ptr<Punch>> punches_;
  std::map<platform::Bytes, std::string> punchOfPeer_;  // peer agreement key -> its running punch
  SpareSockets spareSockets_;
  HandshakeReplayGuard handshakeTimes_;
  HandshakeInitBudget initBudget_{kInitsPerSecond};
  bool closed_ = false;
  // Set while a socket hands out a batch of received datagrams: session datagrams wait in
  // their socket's queue until the batch ends.
  bool batching_ = false;
  bool spareQueued_ = false;
  // Reused for every data datagram opened and sealed.
  platform::Bytes plaintext_;
  platform::Bytes sealed_;
};

}  // namespace tunnel
