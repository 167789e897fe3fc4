// Many sessions over loopback TCP at once while the synthetic source delivers a picture
// every millisecond, each client resetting its connection at a point of its own, often in
// the middle of a picture: every run() must end by itself, as the client's end, and the
// sanitizers must find nothing.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <thread>

#include "platform/io_pool.h"
#include "rfb/big_endian.h"
#include "rfb/rfb_encoding.h"
#include "rfb/rfb_messages.h"
#include "rfb/tcp_byte_stream.h"
#include "server/screen_server.h"
#include "support/server_fakes.h"
#include "synthetic_frame_source.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using platform::Bytes;

constexpr int kClients = 3;
constexpr int kSessionsEach = 6;

Bytes setEncodings() {
  const std::vector<std::int32_t> encodings{rfb::RFBEncoding::zezudazudoH264, rfb::RFBEncoding::zezudazudoPixelScroll,
                                            rfb::RFBEncoding::desktopSize};
  return rfb::RFBMessages::setEncodings(encodings);
}

// The client's whole life: the handshake, a stream of update requests, and a reset once
// `readLimit` bytes have come or half a second has passed.
void playClient(std::uint16_t port, std::size_t readLimit) {
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  Bytes greeting(12);
  asio::read(socket, asio::buffer(greeting));
  asio::write(socket, asio::buffer(std::string_view("RFB 003.008\n")));
  Bytes security(2 + 4 + 24);
  asio::read(socket, asio::buffer(security.data(), 2));
  asio::write(socket, asio::buffer(Bytes{1}));
  asio::read(socket, asio::buffer(security.data(), 4));
  asio::write(socket, asio::buffer(Bytes{1}));
  asio::read(socket, asio::buffer(security.data(), 24));
  Bytes name(rfb::u32(security, 20));
  asio::read(socket, asio::buffer(name));
  asio::write(socket, asio::buffer(setEncodings()));
  asio::write(socket, asio::buffer(rfb::RFBMessages::framebufferUpdateRequest(false, 0, 0, 1, 1)));
  std::size_t received = 0;
  Bytes chunk(4096);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (received < readLimit && std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code error;
    const auto got = socket.read_some(asio::buffer(chunk.data(), std::min(chunk.size(), readLimit - received)), error);
    if (error) break;
    received += got;
    // Roughly a request an update, and many more: the flow controller takes them all.
    asio::write(socket, asio::buffer(rfb::RFBMessages::framebufferUpdateRequest(true, 0, 0, 1, 1)), error);
  }
  socket.set_option(asio::socket_base::linger(true, 0));
  socket.close();
}

TEST(ScreenServerStress, ClientsThatResetMidPictureEndTheirSessionsCleanly) {
  platform::IoPool pool(4);
  tcp::acceptor acceptor(pool.context(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  testing_support::ScriptedEncoders encoders;
  encoders.setPictureBytes(300'000);

  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([port, c] {
      for (int s = 0; s < kSessionsEach; ++s) {
        try {
          playClient(port, 1000 + static_cast<std::size_t>((c * 7 + s) % 11) * 97'531);
        } catch (const std::exception& error) {
          ADD_FAILURE() << "client " << c << " session " << s << ": " << error.what();
        }
      }
    });
  }
  std::vector<std::future<void>> runs;
  std::vector<std::shared_ptr<server::SyntheticFrameSource>> sources;
  std::vector<std::shared_ptr<server::ScreenServer>> screens;
  for (int i = 0; i < kClients * kSessionsEach; ++i) {
    auto strand = pool.makeStrand();
    tcp::socket socket(strand);
    acceptor.accept(socket);
    server::SyntheticFrameSource::Options options;
    options.scene = {320, 240, i % 3 == 0};
    options.rate = 1000;
    auto source = std::make_shared<server::SyntheticFrameSource>(options);
    sources.push_back(source);
    // Every other session encodes for real, the rest send large scripted pictures whose
    // writes the resets cut through.
    auto screen = std::make_shared<server::ScreenServer>(
        std::make_shared<rfb::TCPByteStream>(strand, std::move(socket)), source,
        std::make_shared<testing_support::RecordingInputSink>(), nullptr, "stress", true, platform::uptime,
        i % 2 ? encoders.factory() : server::EncoderFactory{}, pool.context());
    runs.push_back(asio::co_spawn(pool.context(), screen->run(), asio::use_future));
    screens.push_back(std::move(screen));
  }
  for (auto& client : clients) client.join();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("session " + std::to_string(i));
    ASSERT_EQ(runs[i].wait_for(std::chrono::seconds(20)), std::future_status::ready) << "run() ended";
    EXPECT_NO_THROW(runs[i].get());
  }
  std::int64_t delivered = 0;
  for (const auto& source : sources) delivered += source->delivered();
  // Pictures did flow while the clients reset; how many depends on how busy the machine is.
  EXPECT_GE(delivered, static_cast<std::int64_t>(sources.size()));
}

}  // namespace
