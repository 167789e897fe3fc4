/*
 * Sends a batch of connection offers over one signaling login and tallies the replies. Each
 * offer's ID is registered before the client connects, so no reply can arrive ahead of its entry.
 * The client's handler then passes authenticated replies to the shared tally, while the main
 * thread sends the offers, blocks until the tally settles or the deadline passes, and prints the
 * summary. A mutex guards the tally, because the two sides run on different threads.
 */
#include "road/controller_offers.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "platform/clocks.h"
#include "platform/uuid.h"
#include "road/console.h"
#include "road/controller_steps.h"
#include "road/home_files.h"
#include "tunnel/dialer/dialer_replies.h"
#include "tunnel/signaling/signaling_client.h"
#include "tunnel/tunnel_error.h"

namespace road {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The final replies so far, by the offer's number; filled on the client's receive loop.
class Replies {
 public:
  void expect(const std::string& offerID, int number) {
    std::lock_guard lock(mutex_);
    numbers_[offerID] = number;
  }
  // Counts one final reply per offer. An ID that was never registered, or whose final reply has
  // already come, is ignored.
  void note(const tunnel::TunnelMessage& reply) {
    std::lock_guard lock(mutex_);
    const auto found = numbers_.find(reply.id);
    if (found == numbers_.end()) return;
    const std::string number = std::to_string(found->second);
    // Waiting is not final, so the entry stays; an offer that gets nothing further ends up as
    // unanswered.
    if (reply.kind == tunnel::TunnelMessage::Kind::waiting) {
      say("REPLY " + number + " waiting");
      return;
    }
    numbers_.erase(found);
    if (reply.kind == tunnel::TunnelMessage::Kind::answer) {
      ++answered_;
      say("REPLY " + number + " answer");
    } else {
      ++refused_;
      say("REPLY " + number + " refused " + reply.reason.value_or("(no reason)"));
    }
    changed_.notify_all();
  }
  // Waits until no offer lacks its final reply, or until `deadline`.
  void waitUntilSettled(Clock::time_point deadline) {
    // Blocks the calling thread, so it must not run on the receive loop that delivers the replies.
    // With no entries left it returns at once.
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return numbers_.empty(); });
  }
  // The three tallies add up to the registered offers: of 150, with 120 answered and 20 refused,
  // 10 entries remain as unanswered.
  std::string summary(int count) {
    std::lock_guard lock(mutex_);
    return "OFFERS " + std::to_string(count) + " answered " + std::to_string(answered_) + " refused " +
           std::to_string(refused_) + " unanswered " + std::to_string(numbers_.size());
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Offers still without a final reply, by offer ID; an empty map means settled.
  std::map<std::string, int> numbers_;
  int answered_ = 0;
  int refused_ = 0;
};

asio::awaitable<void> sendAll(std::shared_ptr<tunnel::SignalingClient> client, std::vector<tunnel::TunnelMessage> offers,
                              double within) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < offers.size(); ++i) {
    // Stamped just before sending rather than when the batch is built, as a spread-out offer may
    // go seconds later.
    offers[i].time = platform::wallTime();
    co_await client->send(offers[i]);
    if (within > 0) {
      // Each pause ends at a point measured from `start`, so time spent sending does not add up.
      // With 150 offers over 8 seconds, the 75th is followed by a wait until second 4, and the
      // last by a wait until second 8.
      timer.expires_at(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                   within * static_cast<double>(i + 1) / static_cast<double>(offers.size()))));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

}  // namespace

int offers(const OffersOptions& options) {
  const std::filesystem::path home = options.home;
  const auto url = platform::Url::parse(options.signal);
  const auto identity = loadOrCreateIdentity(home / "identity");
  const auto mac = nlohmann::json::parse(readFile(home / "mac.json")).get<tunnel::PairedDevice>();
  const std::string ownID = identity.deviceID();

  // Shared with the message handler, which holds its own reference and so keeps the tally alive
  // for as long as the client keeps the handler.
  auto replies = std::make_shared<Replies>();
  std::vector<tunnel::TunnelMessage> offers;
  for (int number = 1; number <= options.count; ++number) {
    tunnel::TunnelMessage offer;
    offer.kind = tunnel::TunnelMessage::Kind::offer;
    offer.from = ownID;
    offer.to = mac.deviceID;
    offer.id = platform::randomUUID();
    // None to punch towards: an answer is counted, never dialed.
    offer.candidates = std::vector<tunnel::Candidate>{};
    offer.service = options.service;
    replies->expect(offer.id, number);
    offers.push_back(std::move(offer));
  }

  auto client = tunnel::SignalingClient::make(*url, identity);
  tunnel::SignalingClient::MessageHandler handler = [replies, mac, ownID](tunnel::SignalingClient::Incoming incoming) {
    // Yields nothing for a message that does not pass as a reply from this Mac to this controller,
    // and such a message leaves the tally untouched.
    const auto reply =
        tunnel::authenticatedReply(incoming.from, incoming.body, mac.deviceID, mac.keys, ownID, platform::wallTime());
    if (reply) replies->note(*reply);
  };
  tunnel::SignalingClient::CloseHandler onClose = [](std::exception_ptr error) {
    if (error) say("Signaling closed");
  };
  run(client->connect(std::move(handler), std::move(onClose)));
  say("Offering " + std::to_string(options.count) + " times to " + mac.name);
  run(sendAll(client, std::move(offers), options.within));
  say("SENT " + std::to_string(options.count));
  // The deadline counts from the return of `sendAll`, including its last pause. Fractions survive
  // down to milliseconds: a wait of 0.5 gives 500 ms.
  replies->waitUntilSettled(Clock::now() + std::chrono::milliseconds(static_cast<long>(options.wait * 1000)));
  say(replies->summary(options.count));
  client->close();
  return 0;
}

}  // namespace road
