#pragma once

// The Mac side of the tunnel system. It keeps this computer logged in to the signaling
// server (reconnecting after 1 s, doubling to 30 s, until the server says the identity
// logged in elsewhere), checks every signed message that controllers send through the
// server, pairs controllers by single-use invitation, answers connection offers after the
// owner's service check and approval, and owns the long-lived endpoint on which the
// tunnels arrive. The owner learns of everything through the callbacks it gives.
//
// The host keeps its state under one mutex, held only for short reads and writes and never
// while a callback, a client or the endpoint is called. Its tasks: the start task, one
// reconnect task per lost session, one task per offer, reply and code withdrawal, and the
// two tasks of each approval decision. The signaling client's receive loop runs the message
// intake and the pairing notice; the endpoint's strand runs the authorization and
// connection callbacks, which hold the admissions table and the owner's callbacks, never
// the host. The owner calls stop() before it lets the host go.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clocks.h"
#include "platform/io_pool.h"
#include "platform/url.h"
#include "platform/websocket.h"
#include "tunnel/device_identity.h"
#include "tunnel/host/admissions.h"
#include "tunnel/host/pairing_attempts.h"
#include "tunnel/host/seen_message_ids.h"
#include "tunnel/host/timed_decision.h"
#include "tunnel/host/tunnel_host_status.h"
#include "tunnel/signaling/paired_device.h"
#include "tunnel/signaling/pairing_code.h"
#include "tunnel/signaling/pairing_invitation.h"
#include "tunnel/signaling/signaling_client.h"
#include "tunnel/signaling/tunnel_message.h"
#include "tunnel/signaling/udp_service.h"

namespace tunnel {

class TunnelConnection;
class TunnelEndpoint;

// What the owner of a tunnel host does not choose; tests set these.
struct TunnelHostOptions {
  // Runs the endpoint, the host's tasks and its signaling clients; the shared pool's when
  // absent.
  platform::IoContext* context = nullptr;
  // Seconds since 1970: message times, the replay memory, invitations and admissions.
  platform::Clock wallClock;
  platform::WebSocketClientOptions webSocket;
  // Seconds per step of the reconnect waits (1, 2, 4, ... 30 steps); tests shrink it.
  double retryStep = 1;
};

class TunnelHost : public std::enable_shared_from_this<TunnelHost> {
 public:
  using Status = TunnelHostStatus;

  // The owner's current paired devices. Called from the receive loop, offer tasks and the
  // endpoint's strand, possibly at once: it must answer at once from any thread.
  using PairedDevices = std::function<std::vector<PairedDevice>()>;
  // Each new pairing, before the reply goes out: true once the owner has stored the device.
  // False refuses the pairing with kPairingNotSaved, and the invitation stays usable, code
  // and all, for another try. Called on the receive loop, which waits for it.
  using OnPaired = std::function<bool(const PairedDevice&)>;
  // Whether to accept one offer; no answer within approvalTimeout is a no.
  using Approve = std::function<boost::asio::awaitable<bool>(PairedDevice)>;
  // None allows the service an offer names (none when it names none); a text refuses the
  // offer and reaches the controller as the reason.
  using CheckService =
      std::function<boost::asio::awaitable<std::optional<std::string>>(std::optional<std::string> service)>;
  // Each confirmed connection of a paired device, its service already set, on the
  // endpoint's strand: the owner takes it over and must not block.
  using OnConnection = std::function<void(std::shared_ptr<TunnelConnection>, const PairedDevice&)>;
  using OnStatus = std::function<void(const Status&)>;
  using Log = std::function<void(const std::string&)>;

  static constexpr double approvalTimeout = 60;
  static constexpr double kAdmissionPeriod = 30;
  static constexpr double kReflexiveTimeout = 2;
  static constexpr double kPunchDuration = 12;
  static constexpr double kFreshness = 300;
  static constexpr double kFirstRetryDelay = 1;
  static constexpr double kLongestRetryDelay = 30;
  static constexpr const char* kDefaultPairedName = "iPhone";
  // The reason of a "refused" reply to a pairing the owner could not store.
  static constexpr const char* kPairingNotSaved = "pairing-not-saved";

  using Options = TunnelHostOptions;

  // What the owner chooses: who this computer is, where it logs in, and what it hears of.
  struct Configuration {
    DeviceIdentity identity;
    ::platform::Url signalingURL;
    // Sent to controllers in "paired" replies.
    std::string name;
    // The endpoint's UDP port; 0: any free port.
    std::uint16_t port = 0;
    // Whether loopback addresses are among the host candidates (tests on one machine).
    bool includeLoopback = false;
    // Whether an offer's relay ticket is used for punching.
    bool acceptsRelay = false;
    // Sent in "paired" replies ("mac" for controllers that know no other).
    std::string platform;
    PairedDevices pairedDevices;
    OnPaired onPaired;
    Approve approve;
    CheckService checkService;
    OnConnection onConnection;
    OnStatus onStatus;
  };

  // Makes the endpoint, which opens its UDP socket on the port at once; throws its error
  // unchanged when it cannot. Reports nothing and does not contact the server. `approve`
  // and `checkService` may be empty: every offer of a paired device is then accepted.
  static std::shared_ptr<TunnelHost> create(Configuration configuration, Options options = {});
  ~TunnelHost();
  TunnelHost(const TunnelHost&) = delete;
  TunnelHost& operator=(const TunnelHost&) = delete;

  const DeviceIdentity& identity() const { return identity_; }
  const platform::Url& signalingURL() const { return signalingURL_; }
  const std::shared_ptr<TunnelEndpoint>& endpoint() const { return endpoint_; }

  // Set after construction, before start().
  void setLog(Log log);

  // Starts the signaling session and keeps it up until stop() or "replaced"; once running
  // it does nothing. A stopped host stays stopped.
  void start();
  // Closes the signaling session and the endpoint, which ends every tunnel session;
  // reports nothing.
  void stop();

  // A new current invitation with a fresh 16-byte token, valid for `lifetime` seconds. The
  // previous one's code is withdrawn at the server when the host is logged in. Never waits.
  PairingInvitation newInvitation(double lifetime);
  // Registers a pairing code for `invitation`, which must be the current unexpired one,
  // while the host is logged in (else PairingCodeError::unavailable, nothing sent). If the
  // invitation or the session changed meanwhile, or the caller was cancelled, the code is
  // withdrawn again and a cancellation error is thrown.
  boost::asio::awaitable<PairingCode> publishPairingCode(PairingInvitation invitation);
  // Forgets the current invitation and withdraws its code. Never waits.
  void cancelInvitation();

 private:
  struct Token {};

 public:
  TunnelHost(Token, Configuration& configuration, Options options);

 private:
  struct CurrentInvitation {
    PairingInvitation value;
    double expires = 0;
    // A controller presented the token and the owner is storing the device: the token is
    // taken until the owner answers, and used up only once the device is kept.
    bool claimed = false;
  };
  // A connect attempt from its start until its online report has gone out; an end of its
  // session reported meanwhile waits here so that the reports stay in order.
  struct Attempt {
    std::shared_ptr<SignalingClient> client;
    std::optional<std::exception_ptr> endedEarly;
  };

  // The signaling session.
  boost::asio::awaitable<void> connectSignaling();
  void becameOnline(const std::shared_ptr<SignalingClient>& client, const UDPService& udp);
  // Under the mutex: ends the attempt, with how its session ended if it did meanwhile.
  std::optional<std::exception_ptr> takeAttemptEnd();
  void clientEnded(const SignalingClient* client, std::exception_ptr error);
  void disconnected(std::exception_ptr error, const SignalingClient* client);
  void scheduleReconnect(double delay);
  void report(const Status& status) const;
  void log(const std::string& line) const;

  // Intake.
  void handle(const SignalingClient::Incoming& incoming, const std::shared_ptr<SignalingClient>& client);
  bool isFresh(const std::string& id);
  bool allowPairing(const std::string& sender);
  TunnelMessage replyTo(const TunnelMessage& request, TunnelMessage::Kind kind) const;
  // Sends in a task of its own; errors are ignored.
  void sendReply(std::shared_ptr<SignalingClient> client, TunnelMessage reply);
  static boost::asio::awaitable<void> deliver(std::shared_ptr<SignalingClient> client, TunnelMessage reply);

  // Pairing.
  struct InvitationChange {
    std::optional<PairingInvitation> previous;
    std::shared_ptr<SignalingClient> client;
  };
  InvitationChange changeInvitation(std::optional<CurrentInvitation> next);
  std::shared_ptr<SignalingClient> clientFor(const PairingInvitation& invitation);
  void revokeCode(std::optional<PairingInvitation> invitation, std::shared_ptr<SignalingClient> client);
  // Under the mutex: ends the claim on `invitation`, using it up when the device was kept;
  // false when the owner replaced or cancelled it meanwhile.
  bool settleClaim(const PairingInvitation& invitation, bool kept);
  void handlePair(const TunnelMessage& request, const PeerKeys& keys, const std::shared_ptr<SignalingClient>& client);

  // Offers.
  boost::asio::awaitable<void> handleOffer(TunnelMessage offer, std::shared_ptr<SignalingClient> client);
  std::optional<PairedDevice> pairedDevice(const std::string& deviceID) const;

  const DeviceIdentity identity_;
  const platform::Url signalingURL_;
  const std::string name_;
  const bool acceptsRelay_;
  const std::string platform_;
  const PairedDevices pairedDevices_;
  const OnPaired onPaired_;
  const Approve approve_;
  const CheckService checkService_;
  const OnStatus onStatus_;
  platform::IoContext& context_;
  const platform::Clock wallClock_;
  const platform::WebSocketClientOptions webSocket_;
  const double retryStep_;
  const std::shared_ptr<Admissions> admissions_;
  std::shared_ptr<TunnelEndpoint> endpoint_;
  // The reconnect waits, so that stop() can cut one short.
  const platform::Strand strand_;

  mutable std::mutex logMutex_;
  std::shared_ptr<const Log> log_;

  mutable std::mutex mutex_;
  std::shared_ptr<SignalingClient> signaling_;
  std::optional<UDPService> udp_;
  std::optional<CurrentInvitation> invitation_;
  SeenMessageIDs seenIDs_;
  PairingAttempts pairingAttempts_;
  bool running_ = false;
  bool stopped_ = false;
  double retryDelay_ = kFirstRetryDelay;
  std::optional<Attempt> attempt_;
  std::shared_ptr<boost::asio::steady_timer> retryTimer_;
};

}  // namespace tunnel
