// The video pipeline with scripted encoders and a clock the test moves: when pictures go,
// which are keyframes, size and codec changes, refinements of a still screen, the flow
// window and the bitrate, and the desktop's cursor, pointer and clipboard.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "rfb/rfb_encoding.h"
#include "rfb/rfb_messages.h"
#include "server/server_messages.h"
#include "support/child_process.h"
#include "unit/server/screen_server_fixture.h"

namespace {

using platform::Bytes;
using testing_support::ScreenServerTest;
namespace encoding = rfb::RFBEncoding;

// Plays a client against a running screen server while scripted encoders, a scripted picture
// source and a hand-moved clock settle what happens on the server's side. Tests push pictures in
// with deliver(), open the way with requestUpdate() (true asks for changes, false for a full
// picture) and read what comes out in order. The encoders record each encode and each encoder
// made, and the journal records starts and stops, so a test can check causes as well as messages.
// Waits on an encode, a confirmation or the statistics put the server's threads and the test in
// step before the next move.
class PipelineTest : public ScreenServerTest {
 protected:
  // Receives a video rectangle, checking its kind.
  testing_support::ServerMessage receivePicture(bool keyframe, int width = 1920, int height = 1080,
                                                std::int32_t codec = encoding::zezudazudoH264) {
    // The next message is taken whatever it is, so a stray DesktopSize or refinement fails here as
    // a wrong encoding, size or keyframe flag instead of being passed over.
    auto message = receive();
    // gtest's fatal ASSERT macros need a function that returns void; these checks report a
    // mismatch and let the test go on.
    EXPECT_EQ(message.encoding, codec);
    EXPECT_EQ(message.width, width);
    EXPECT_EQ(message.height, height);
    EXPECT_EQ(message.keyframe(), keyframe);
    return message;
  }
};

TEST_F(PipelineTest, NothingGoesBeforeTheFirstRequestAndThenTheNewestAsAKeyframe) {
  start();
  handshake();
  sendSetEncodings(videoEncodings());
  // The watcher starts after the source, as the last test's journal shows, so pictures delivered
  // from here on meet a running source.
  ASSERT_TRUE(watcher_->waitUntilStarted());
  deliver();
  deliver();
  const auto newest = deliver();
  // Three pictures now compete for one waiting place. Each replaces the one before, so a single
  // encode follows the request, not three.
  expectSilence();
  EXPECT_TRUE(encoders_.encodes().empty());
  requestUpdate(true);
  receivePicture(true);
  ASSERT_EQ(encoders_.encodes().size(), 1u);
  EXPECT_EQ(encoders_.encodes()[0].picture, newest);
  EXPECT_TRUE(encoders_.encodes()[0].forcedKeyframe);
  // The fields count pictures sent, then the keyframes among them, then hold the bitrate in bits
  // per second. They change only after the write returns, hence the wait for the expected values.
  EXPECT_EQ(statisticsOnceThey({1, 1, 6'000'000}), (server::ScreenServer::Statistics{1, 1, 6'000'000}));
}

TEST_F(PipelineTest, AFullRequestWithNothingWaitingResendsTheLastPictureAsAKeyframe) {
  startStreaming();
  const auto picture = deliver();
  receivePicture(true);
  // An incremental request alone brings nothing while the screen is unchanged; the full one below
  // makes the server encode the same picture again.
  requestUpdate(true);
  expectSilence();
  requestUpdate(false);
  receivePicture(true);
  EXPECT_EQ(encoders_.encodes().back().picture, picture);
  EXPECT_EQ(encoders_.made().size(), 1u) << "the encoder is kept";

  // During an encode: the request asks for a keyframe of the last picture once it ends.
  encoders_.hold();
  deliver();
  // The third encode (first picture, resend, this one) must have begun before the full request
  // arrives, or the request would simply apply to the waiting picture.
  ASSERT_TRUE(encoders_.waitForEncodes(3));
  requestUpdate(false);
  encoders_.release();
  // The encode already under way keeps its ordinary form; the request is met by a fourth encode,
  // of the same picture, as a keyframe.
  receivePicture(false);
  receivePicture(true);
  EXPECT_EQ(encoders_.encodes().size(), 4u);
}

TEST_F(PipelineTest, APictureOfANewSizeFollowsItsDesktopSize) {
  startStreaming();
  deliver();
  receivePicture(true);
  deliver(1280, 720);
  // The new size has to reach the client before the first picture that uses it. The new encoder
  // made for that size begins with a keyframe.
  const auto resize = receive();
  EXPECT_EQ(resize.encoding, encoding::desktopSize);
  EXPECT_EQ(resize.width, 1280);
  EXPECT_EQ(resize.height, 720);
  receivePicture(true, 1280, 720);
  ASSERT_EQ(encoders_.made().size(), 2u);
  EXPECT_EQ(encoders_.made()[1].width, 1280);
  EXPECT_EQ(encoders_.made()[1].height, 720);
  // The size announced in ServerInit needs no DesktopSize: none before the first picture.
}

TEST_F(PipelineTest, AStillScreenIsRefinedThreeTimesAfterAQuietMoment) {
  startStreaming();
  const auto picture = deliver();
  receivePicture(true);
  // Silences are measured in real time but the quiet period on the test's clock: 350 ms of waiting
  // brings no refinement while that clock stands still.
  expectSilence(std::chrono::milliseconds(350));
  clock_.advance(0.29);
  expectSilence(std::chrono::milliseconds(350));
  // This brings the quiet time to 0.29 + 0.01 = 0.3 s, the point at which refinement begins.
  clock_.advance(0.01);
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  // The test's clock stays at 0.3 through all three, so their spacing comes from a timer running
  // in real time.
  for (int i = 0; i < 3; ++i) {
    receivePicture(false);
    arrivals.push_back(std::chrono::steady_clock::now());
  }
  // Arrivals jitter with the machine's load; two refinements of one tick would come
  // back to back.
  for (std::size_t i = 1; i < arrivals.size(); ++i)
    EXPECT_GE(arrivals[i] - arrivals[i - 1], std::chrono::milliseconds(50)) << "one refinement a tick";
  expectSilence(std::chrono::milliseconds(400));
  EXPECT_EQ(encoders_.encodes()[0].shownAt, 0.0);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(encoders_.encodes()[i].picture, picture);
    EXPECT_FALSE(encoders_.encodes()[i].forcedKeyframe);
    EXPECT_DOUBLE_EQ(encoders_.encodes()[i].shownAt, 0.3) << "a refinement is shown when it is made";
  }
  // A new picture restores the allowance.
  deliver();
  receivePicture(false);
  // The new picture was shown at 0.3, so its own quiet period ends at 0.6 and three more
  // refinements follow.
  clock_.advance(0.3);
  for (int i = 0; i < 3; ++i) receivePicture(false);
  expectSilence();
}

TEST_F(PipelineTest, APictureTheEncoderGivesNothingForIsSkipped) {
  // The script covers the first encode; the second one below gives output again.
  encoders_.script({testing_support::ScriptedEncoders::Outcome::noOutput});
  startStreaming();
  deliver();
  ASSERT_TRUE(encoders_.waitForEncodes(1));
  expectSilence();
  EXPECT_EQ(statistics(), (server::ScreenServer::Statistics{0, 0, 6'000'000}));
  deliver();
  // The forced keyframe produced nothing, yet the request for it counts as spent, so the first
  // picture the client gets is not a keyframe and the statistics show 1 sent, 0 keyframes.
  receivePicture(false);
  EXPECT_FALSE(encoders_.encodes()[1].forcedKeyframe) << "the skipped keyframe is not asked for again";
  EXPECT_EQ(statisticsOnceThey({1, 0, 6'000'000}), (server::ScreenServer::Statistics{1, 0, 6'000'000}));
}

TEST_F(PipelineTest, WithoutHEVCEncodersTheSessionFallsBackToH264ForGood) {
  encoders_.refuseHEVC();
  startStreaming({encoding::zezudazudoHEVC, encoding::zezudazudoH264}, true);
  deliver();
  receivePicture(true);
  EXPECT_EQ(journal_->lines()[2], "encoder.make hevc");
  EXPECT_EQ(journal_->lines()[3], "encoder.make h264");
  sendSetEncodings({encoding::zezudazudoHEVC, encoding::zezudazudoH264});
  deliver();
  receivePicture(false);
  EXPECT_EQ(encoders_.made().size(), 1u) << "HEVC is not tried again";
}

TEST_F(PipelineTest, HEVCIsUsedOnlyWhereAllowedAndASwitchBeginsWithAKeyframe) {
  // The final false forbids HEVC, so H.264 is chosen although the client lists HEVC first;
  // receivePicture() checks for H.264 by default.
  startStreaming({encoding::zezudazudoHEVC, encoding::zezudazudoH264}, false);
  deliver();
  receivePicture(true);
  sendSetEncodings({encoding::zezudazudoHEVC, encoding::zezudazudoH264});
  deliver();
  receivePicture(false);  // a list that changes nothing asks for no keyframe
}

TEST_F(PipelineTest, ASwitchToHEVCMakesANewEncoderAndAKeyframe) {
  // HEVC is allowed from the start here, but it is not used until the client lists it.
  startStreaming({encoding::zezudazudoH264}, true);
  deliver();
  receivePicture(true);
  // The confirmation of pixel scrolling follows the codec's choice: the next picture
  // comes after the list was applied.
  sendSetEncodings({encoding::zezudazudoHEVC, encoding::zezudazudoH264, encoding::zezudazudoPixelScroll});
  EXPECT_EQ(receive().encoding, encoding::zezudazudoPixelScroll);
  deliver();
  receivePicture(true, 1920, 1080, encoding::zezudazudoHEVC);
  ASSERT_EQ(encoders_.made().size(), 2u);
  EXPECT_EQ(encoders_.made()[1].codec, rfb::RFBVideoCodec::hevc);
}

TEST_F(PipelineTest, NewStreamOptionsAreAppliedBeforeTheListIsAnswered) {
  startStreaming();
  deliver();
  receivePicture(true);
  const auto fullHD = rfb::VideoStreamOptions(rfb::VideoStreamOptions::Resolution::fullHD,
                                              rfb::VideoStreamOptions::FrameRate::fps30);
  auto list = videoEncodings();
  list.push_back(encoding::zezudazudoPixelScroll);
  for (const auto entry : fullHD.encodings()) list.push_back(entry);
  sendSetEncodings(list);
  // Waiting for the confirmation makes the check below free of races: the source must have been
  // configured by the time this message arrives.
  EXPECT_EQ(receive().encoding, encoding::zezudazudoPixelScroll);
  ASSERT_EQ(source_->configured().size(), 1u) << "configured before the confirmation was written";
  EXPECT_EQ(source_->configured()[0], fullHD);
  deliver();
  // The picture's size is unchanged, so no DesktopSize comes first; the changed options alone
  // cause the new encoder and its keyframe.
  receivePicture(true);
  ASSERT_EQ(encoders_.made().size(), 2u) << "the encoder was dropped";
  EXPECT_EQ(encoders_.made()[1].frameRate, rfb::VideoStreamOptions::FrameRate::fps30);

  // The same options again change nothing.
  sendSetEncodings(list);
  // The repeated list is still confirmed, though the source is not configured a second time.
  EXPECT_EQ(receive().encoding, encoding::zezudazudoPixelScroll);
  EXPECT_EQ(source_->configured().size(), 1u);
}

TEST_F(PipelineTest, OptionsASourceRefusesOrCannotTakeChangeNothing) {
  // Each pass builds its own source, encoders and session, so the counts below start from zero. In
  // the second pass the wrapper hides the ability to be configured, while pictures still enter
  // through the inner source.
  for (const bool configurable : {true, false}) {
    SCOPED_TRACE(configurable ? "the source fails" : "the source cannot be configured");
    auto source = std::make_shared<testing_support::ScriptedFrameSource>(server::PixelSize{640, 480});
    source->failConfigure(std::make_exception_ptr(std::runtime_error("no")));
    std::shared_ptr<server::FrameSource> used = source;
    if (!configurable) used = std::make_shared<testing_support::PlainFrameSource>(source);
    testing_support::ScriptedEncoders encoders;
    auto session = startSession(used, encoders);
    auto& client = session->client;
    auto list = videoEncodings();
    list.push_back(encoding::zezudazudoResolutionBase + 4);
    client.send(rfb::RFBMessages::setEncodings(list));
    client.send(rfb::RFBMessages::framebufferUpdateRequest(false, 0, 0, 640, 480));
    source->deliver(std::make_shared<platform::video::Nv12Picture>(640, 480));
    // Without this wait the second picture could replace the first before it was encoded, and a
    // second encode would not come.
    ASSERT_TRUE(encoders.waitForEncodes(1));
    source->deliver(std::make_shared<platform::video::Nv12Picture>(640, 480));
    ASSERT_TRUE(encoders.waitForEncodes(2));
    // A failed attempt is recorded as well, which tells it apart from a source that was not asked.
    EXPECT_EQ(source->configured().size(), configurable ? 1u : 0u);
    EXPECT_EQ(encoders.made().size(), 1u);
    EXPECT_FALSE(encoders.encodes()[1].forcedKeyframe);
    client.finish();
    EXPECT_NO_THROW(session->run.get());
  }
}

TEST_F(PipelineTest, PicturesWaitWhileTheFlowWindowIsFull) {
  encoders_.setPictureBytes(300'000);
  startStreaming();
  deliver();
  receivePicture(true);
  deliver();
  // The second picture is held before encoding, not after: the encode count stays at 1 until the
  // client's next request frees the window.
  expectSilence();
  EXPECT_EQ(encoders_.encodes().size(), 1u) << "300,000 bytes in flight fill the first window";
  requestUpdate(true);  // confirms the first picture
  receivePicture(false);
}

TEST_F(PipelineTest, TheBitrateRisesAfterASecondOfPicturesWithoutDrops) {
  startStreaming();
  deliver();
  receivePicture(true);
  // The server counts each picture, and adapts, once the write returned: the clock moves
  // only after that.
  statisticsOnceThey({1, 1, 6'000'000});
  // A picture every quarter of a second: too often for a refinement to come between.
  for (int picture = 1; picture <= 4; ++picture) {
    // Four steps of 0.25 s make the full second the rise needs, and each stays under the 0.3 s
    // after which a refinement would add a picture to the count.
    clock_.advance(0.25);
    // Confirms the picture before, so the flow window stays open and none is dropped.
    requestUpdate(true);
    deliver();
    receivePicture(false);
    if (picture < 4) {
      statisticsOnceThey({picture + 1, 1, 6'000'000});
      EXPECT_TRUE(encoders_.bitrates().empty()) << "after " << 0.25 * picture << " s";
    }
  }
  // One step up is 15 %: 6,000,000 × 1.15 = 6,900,000. The five pictures are the keyframe and the
  // four from the loop.
  EXPECT_EQ(statisticsOnceThey({5, 1, 6'900'000}).bitrate, 6'900'000);
  EXPECT_EQ(encoders_.bitrates(), std::vector<std::int64_t>{6'900'000});
  // A new encoder starts at the adapted bitrate.
  deliver(1280, 720);
  // Takes the DesktopSize that comes ahead of the resized picture.
  receive();
  receivePicture(true, 1280, 720);
  EXPECT_EQ(encoders_.made().back().bitrate, 6'900'000);
}

// Pictures that replace a waiting one: congestion only when the flow window held it back.
TEST_F(PipelineTest, PicturesOvertakenWhileTheEncoderIsBusyLeaveTheBitrateRising) {
  startStreaming();
  deliver();
  receivePicture(true);
  statisticsOnceThey({1, 1, 6'000'000});
  encoders_.hold();
  clock_.advance(0.25);
  // Confirms the first picture, so that the held encoder is the one thing the later pictures wait
  // for.
  requestUpdate(true);
  deliver();
  ASSERT_TRUE(encoders_.waitForEncodes(2));
  // Each one waits while the encoder is busy and the next replaces it.
  for (int picture = 0; picture < 3; ++picture) {
    deliver();
    expectSilence(std::chrono::milliseconds(100));
  }
  clock_.advance(1.0);
  encoders_.release();
  // First the picture whose encode was held, then the newest of the three that waited; the other
  // two are gone.
  receivePicture(false);
  receivePicture(false);
  EXPECT_EQ(statisticsOnceThey({3, 1, 6'900'000}).bitrate, 6'900'000);
  EXPECT_EQ(encoders_.bitrates(), std::vector<std::int64_t>{6'900'000});
  // Index 2 is the third encode. It ran with the clock at 1.25, but its picture was delivered at
  // 0.25 and keeps that time.
  EXPECT_DOUBLE_EQ(encoders_.encodes()[2].shownAt, 0.25) << "the newest picture's own time";
}

TEST_F(PipelineTest, PicturesOvertakenWhileTheFlowWindowIsFullLowerTheBitrate) {
  encoders_.setPictureBytes(300'000);
  startStreaming();
  deliver();
  receivePicture(true);
  statisticsOnceThey({1, 1, 6'000'000});
  platform::video::Picture newest;
  // The first of these takes the waiting place behind the full window; the second replaces it, and
  // that replacement counts as congestion.
  for (int picture = 0; picture < 2; ++picture) {
    newest = deliver();
    expectSilence(std::chrono::milliseconds(100));
  }
  clock_.advance(1.0);
  requestUpdate(true);  // confirms the first picture; the newest goes
  receivePicture(false);
  // 80 % of the 300,021 bytes delivered in the last second.
  const auto bitrate = statisticsOnceThey({2, 1, 1'920'134}).bitrate;
  EXPECT_EQ(bitrate, 1'920'134);
  EXPECT_EQ(encoders_.encodes()[1].picture, newest);
}

TEST_F(PipelineTest, TheCursorGoesToClientsThatTakeItInTheirForm) {
  start();
  handshake();
  // Each list asks for the pixel-scroll confirmation, which tells the test that the server
  // has taken the list.
  const auto announce = [&](std::vector<std::int32_t> list) {
    list.push_back(encoding::zezudazudoPixelScroll);
    sendSetEncodings(list);
    return receive();
  };
  announce({encoding::zezudazudoH264});
  ASSERT_TRUE(watcher_->waitUntilStarted());
  const rfb::RFBCursor arrow(2, 1, 1, 0, {0xFF102030u, 0x00000000u}, 2);
  const rfb::RFBCursor beam(1, 2, 0, 1, {0x80404040u, 0xFFFFFFFFu}, 1);
  // An RFB rectangle begins with 12 bytes, four 16-bit numbers for place and size and a 32-bit
  // encoding, which the received body leaves out.
  const auto body = [](const Bytes& rectangle) { return Bytes(rectangle.begin() + 12, rectangle.end()); };

  watcher_->cursor(arrow);
  expectSilence();  // no cursor announced: kept, not sent
  announce({encoding::zezudazudoH264, encoding::cursor});
  auto sent = receive();
  EXPECT_EQ(sent.encoding, encoding::cursor) << "the known cursor follows the confirmation";
  EXPECT_EQ(sent.body, body(server::ServerMessages::cursor(arrow)));

  watcher_->cursor(beam);
  sent = receive();
  EXPECT_EQ(sent.encoding, encoding::cursor);
  EXPECT_EQ(sent.body, body(server::ServerMessages::cursor(beam)));

  announce({encoding::zezudazudoH264, encoding::zezudazudoAlphaCursor});
  sent = receive();
  EXPECT_EQ(sent.encoding, encoding::zezudazudoAlphaCursor) << "the known cursor, in the alpha form";
  EXPECT_EQ(sent.body, body(server::ServerMessages::alphaCursor(beam)));

  // A list replaces the one before it, so leaving out both cursor encodings withdraws them and the
  // next change of shape is not sent.
  announce({encoding::zezudazudoH264});
  watcher_->cursor(arrow);
  expectSilence();
}

TEST_F(PipelineTest, LocalPointerMovesAreReportedInsideThePictureOnly) {
  // Positions are sent relative to these bounds: x = -1920 on the desktop becomes 0 in the
  // picture, and the last column is 1919.
  source_->setBounds({-1920, 0, 1920, 1080});  // a display left of the primary one
  start();
  handshake();
  sendSetEncodings({encoding::zezudazudoH264, encoding::zezudazudoPixelScroll});
  receive();
  ASSERT_TRUE(watcher_->waitUntilStarted());
  watcher_->pointer({-1920, 0});
  expectSilence();  // not announced
  sendSetEncodings({encoding::zezudazudoH264, encoding::pointerPosition, encoding::zezudazudoPixelScroll});
  receive();
  watcher_->pointer({-1920, 0});
  watcher_->pointer({0, 500});         // the far edge is outside the picture
  watcher_->pointer({-1920, -0.6});    // rounds to -1
  watcher_->pointer({-960.5, 539.4});  // halves away from zero
  // Two of the four moves arrive. 0 + 1920 = 1920 lies one past the last column and -0.6 rounds to
  // row -1, so both are dropped rather than clamped.
  auto sent = receive();
  EXPECT_EQ(sent.encoding, encoding::pointerPosition);
  EXPECT_EQ(std::make_pair(sent.x, sent.y), std::make_pair(0, 0));
  sent = receive();
  // -960.5 + 1920 = 959.5 rounds up to 960, and 539.4 rounds down to 539.
  EXPECT_EQ(std::make_pair(sent.x, sent.y), std::make_pair(960, 539));
  expectSilence();
}

TEST_F(PipelineTest, LocalClipboardTextIsSentBelowTheClientsLimit) {
  start();
  handshake();
  sendSetEncodings({encoding::zezudazudoH264});
  ASSERT_TRUE(watcher_->waitUntilStarted());
  watcher_->clipboard("from-x");
  auto sent = receive();
  EXPECT_TRUE(sent.isCutText);
  EXPECT_EQ(platform::toString(sent.body), "from-x");
  watcher_->clipboard(std::string(8'388'608, 'b'));  // the system's client would refuse it
  // One byte below the 8 MiB that is refused. The two texts differ in their letter, so the check
  // of the first byte shows that the longer one was dropped whole and not cut short.
  watcher_->clipboard(std::string(8'388'607, 'c'));
  sent = receive(std::chrono::seconds(30));
  EXPECT_EQ(sent.body.size(), 8'388'607u);
  EXPECT_EQ(sent.body[0], 'c');
  expectSilence();
}

TEST_F(PipelineTest, TheSessionEndsInItsOrder) {
  startStreaming();
  deliver();
  receivePicture(true);
  EXPECT_EQ(finish(), nullptr);
  // Just the first three and last three entries are compared, which leaves room for other entries
  // between them.
  const auto lines = journal_->lines();
  const std::vector<std::string> start(lines.begin(), lines.begin() + 3);
  EXPECT_EQ(start, (std::vector<std::string>{"source.start", "watcher.start", "encoder.make h264"}));
  const std::vector<std::string> end(lines.end() - 3, lines.end());
  // The watcher stops before the source and the stream closes last, so no desktop callback can
  // reach a session whose stream is gone.
  EXPECT_EQ(end, (std::vector<std::string>{"watcher.stop", "source.stop", "stream.close"}));
  EXPECT_FALSE(watcher_->pointer({0, 0})) << "the callbacks ended";
}

}  // namespace
