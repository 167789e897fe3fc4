// The screen-server tool serving an Xvfb display, driven by the system's own RFB client:
// what the client sends arrives on the display as an application sees it, and the
// display's clipboard and cursor come back.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <xcb/xcb.h>

#include <fstream>

#include "integration/desktop/x_listener.h"
#include "integration/server/served_screen.h"
#include "platform/io_pool.h"
#include "rfb/framebuffer.h"
#include "rfb/rfb_buttons.h"
#include "rfb/rfb_session.h"
#include "rfb/tcp_byte_stream.h"
#include "rfb/video_frame_slot.h"
#include "support/child_process.h"
#include "support/vnc_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::XListener;
using Kind = XListener::Event::Kind;

class ServedDesktop {
 public:
  explicit ServedDesktop(const std::string& display) : served_({"--source", "display", "--display", display}) {
    auto connecting = rfb::TCPByteStream::connect(pool_.makeStrand(), "127.0.0.1", served_.port());
    std::shared_ptr<rfb::ByteStream> stream =
        boost::asio::co_spawn(pool_.context(), std::move(connecting), boost::asio::use_future).get();
    session_ = std::make_shared<rfb::RFBSession>(stream, std::make_shared<rfb::Framebuffer>(0, 0),
                                                 rfb::RFBPictureQuality::standard, slot_, false,
                                                 rfb::VideoStreamOptions{}, pool_.context());
    session_->start(rfb::RFBCredentials({}, {}, true, std::nullopt));
  }
  ~ServedDesktop() { session_->stop(); }

  // Reads events until one of the case comes; the events read are counted by case.
  template <typename Case>
  const Case* waitFor(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = session_->events().waitNext(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!event) break;
      if (event->as<rfb::RFBEvent::Cursor>()) ++cursors;
      if (auto* text = event->as<rfb::RFBEvent::Clipboard>()) clipboards.push_back(text->text);
      if (event->as<Case>()) {
        last_ = std::move(*event);
        return last_->as<Case>();
      }
      if (auto* failed = event->as<rfb::RFBEvent::Failed>()) {
        ADD_FAILURE() << rfb::describe(*event);
        (void)failed;
        return nullptr;
      }
    }
    return nullptr;
  }

  rfb::RFBSession& session() { return *session_; }
  int cursors = 0;
  std::vector<std::string> clipboards;

 private:
  platform::IoPool pool_{2};
  testing_support::ServedScreen served_;
  std::shared_ptr<rfb::VideoFrameSlot> slot_ = std::make_shared<rfb::VideoFrameSlot>();
  std::shared_ptr<rfb::RFBSession> session_;
  std::optional<rfb::RFBEvent> last_;
};

TEST(ServedDesktop, TheClientsInputArrivesOnTheDisplayAndTheDesktopComesBack) {
  if (!testing_support::XvfbDisplay::available() || !testing_support::haveProgram("xclip")) GTEST_SKIP();
  testing_support::XvfbDisplay display("800x600x24");
  XListener listener(display.name());
  ServedDesktop client(display.name());
  ASSERT_TRUE(client.waitFor<rfb::RFBEvent::Ready>(10s));
  ASSERT_TRUE(client.waitFor<rfb::RFBEvent::PixelScrollAvailable>(10s));

  client.session().sendPointer(100, 150, 0, false);
  client.session().sendPointer(100, 150, rfb::RFBButtons::left, false);
  client.session().sendPointer(100, 150, 0, false);
  client.session().sendPixelScroll(100, 150, 0, 48, rfb::RFBScrollPhase::changed);
  client.session().sendKey(true, 0x51);  // Q
  client.session().sendKey(false, 0x51);
  client.session().sendKey(true, 0x01000436);  // ж
  client.session().sendKey(false, 0x01000436);
  ASSERT_TRUE(listener.waitFor(Kind::buttonUp, 3));
  EXPECT_TRUE(testing_support::waitUntil([&] { return listener.typed() == "Qж"; }, 5s)) << listener.typed();
  std::vector<std::string> buttons;
  for (const auto& e : listener.events()) {
    if (e.kind == Kind::buttonDown) buttons.push_back(std::to_string(e.detail) + "@" + std::to_string(e.x) + "," + std::to_string(e.y));
  }
  EXPECT_EQ(buttons, (std::vector<std::string>{"1@100,150", "4@100,150", "4@100,150"}));

  client.session().sendClipboard("from the client");
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        return testing_support::displayCommandOutput(display.name(), "xclip -o -selection clipboard") ==
               "from the client";
      },
      3s));

  const std::string path = testing_support::displayCommandOutput(display.name(), "mktemp | tr -d '\\n'");
  std::ofstream(path) << "from X";
  testing_support::ChildProcess xclip(
      {"xclip", "-display", display.name(), "-quiet", "-selection", "clipboard", "-i", path});
  auto* text = client.waitFor<rfb::RFBEvent::Clipboard>(3s);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "from X");
  EXPECT_EQ(client.clipboards, (std::vector<std::string>{"from X"}));

  // The cursor of the root window changes: one cursor rectangle more.
  const int cursorsBefore = client.cursors;
  xcb_connection_t* c = xcb_connect(display.name().c_str(), nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_font_t font = xcb_generate_id(c);
  xcb_open_font(c, font, 6, "cursor");
  const xcb_cursor_t cursor = xcb_generate_id(c);
  xcb_create_glyph_cursor(c, cursor, font, font, 152, 153, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
  xcb_change_window_attributes(c, listener.window(), XCB_CW_CURSOR, &cursor);
  xcb_flush(c);
  ASSERT_TRUE(client.waitFor<rfb::RFBEvent::Cursor>(3s));
  client.waitFor<rfb::RFBEvent::Bell>(500ms);
  EXPECT_EQ(client.cursors, cursorsBefore + 1);
  xcb_disconnect(c);
  std::remove(path.c_str());
  (void)screen;
}

}  // namespace
