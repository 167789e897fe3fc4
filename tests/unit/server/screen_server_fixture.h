#pragma once

// A screen server over a scripted stream, with recording fakes for its collaborators, a
// clock the test moves, and a client that the test plays message by message.

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/io_pool.h"
#include "server/screen_server.h"
#include "support/manual_clock.h"
#include "support/scripted_stream.h"
#include "support/server_fakes.h"

namespace testing_support {

// One rectangle of a FramebufferUpdate, or the text of a ServerCutText.
struct ServerMessage {
  bool isCutText = false;
  int x = 0, y = 0, width = 0, height = 0;
  std::int32_t encoding = 0;
  platform::Bytes body;  // video: flags byte and data; cut text: the text
  bool keyframe() const { return !body.empty() && body[0] == 1; }
};

class ScreenServerTest : public ::testing::Test {
 protected:
  ScreenServerTest();
  ~ScreenServerTest() override;

  // Makes and runs the server (once per test).
  void start(bool allowsHEVC = false, std::shared_ptr<server::FrameSource> source = nullptr,
             std::chrono::milliseconds stallTimeout = server::ScreenServer::kDefaultStallTimeout);
  // The handshake of a 3.8 client up to ServerInit, which it returns.
  platform::Bytes handshake() { return handshake(client_); }
  static platform::Bytes handshake(ScriptedStream& client);

  // A session of its own beside the fixture's, for tests that try one case a session; it
  // ends when the value goes.
  struct Session {
    ~Session();
    ScriptedStream client;
    std::shared_ptr<server::ScreenServer> server;
    std::future<void> run;
  };
  // Started, and through the handshake unless `handshakeFirst` is false.
  std::unique_ptr<Session> startSession(std::shared_ptr<server::FrameSource> source, ScriptedEncoders& encoders,
                                        bool allowsHEVC = false, bool handshakeFirst = true);
  // A started server with a client that announced `encodings` and asked for a first update.
  void startStreaming(std::vector<std::int32_t> encodings = videoEncodings(), bool allowsHEVC = false);

  static std::vector<std::int32_t> videoEncodings();
  void sendSetEncodings(const std::vector<std::int32_t>& encodings);
  void requestUpdate(bool incremental);
  void sendPointer(int x, int y, std::uint8_t buttons);
  void sendCutText(const std::string& text);

  // The next message the server wrote; fails the test when none comes in time.
  ServerMessage receive(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Nothing more is written within `quiet`.
  void expectSilence(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));

  // A picture of the given size that the source delivers.
  platform::video::Picture deliver(int width = 1920, int height = 1080);

  // The client ends its side; run()'s error, if any.
  std::exception_ptr finish();
  // run()'s end without the client ending first (for failures the server finds itself).
  std::exception_ptr runEnd(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The protocol error's text that run() ended with, or why not.
  std::string protocolErrorOf(std::exception_ptr error);

  server::ScreenServer::Statistics statistics();
  // The statistics once they equal `expected` (they count a picture after its write
  // returned, which may be after the client has it), or as they are after a while.
  server::ScreenServer::Statistics statisticsOnceThey(const server::ScreenServer::Statistics& expected);

  // Given to the server before start() when set.
  server::ScreenServer::Admit admit_;
  server::ScreenServer::Vacancy vacancy_;
  std::chrono::milliseconds handshakeTimeout_ = server::ScreenServer::kDefaultHandshakeTimeout;
  // Cancels the task that awaits the fixture's run().
  boost::asio::cancellation_signal cancelRun_;

  platform::IoPool pool_{3};
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  ScriptedStream client_;
  std::shared_ptr<ScriptedFrameSource> source_;
  std::shared_ptr<RecordingInputSink> input_ = std::make_shared<RecordingInputSink>();
  std::shared_ptr<RecordingWatcher> watcher_;
  ScriptedEncoders encoders_{journal_};
  ManualClock clock_{0.0};
  std::shared_ptr<server::ScreenServer> server_;
  std::future<void> run_;
};

}  // namespace testing_support
