// The desktop watcher and the clipboard on Xvfb, against xclip and xdotool, and the desktop
// under a hostile client's flood.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "integration/desktop/x_listener.h"
#include "server/desktop/x11_desktop.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/temp_dir.h"
#include "support/vnc_server.h"

namespace {

using namespace std::chrono_literals;


// These tests drive an X11Desktop on a private Xvfb display and look at the result from outside,
// through xclip, xdotool, xkbcomp and plain xcb clients. The fixture opens the desktop, and
// start() routes its three callbacks into Reports, which tests poll through copy(). Text going out
// is read back with xclip; text coming in is offered by xclip or by FakeOwner, whose thread
// answers selection requests. Where nothing may be reported, a test sleeps for a fixed time and
// then checks that the count has not moved.
std::string clipboardOf(const std::string& display, const std::string& target = "UTF8_STRING") {
  return testing_support::displayCommandOutput(display, "xclip -o -selection clipboard -t " + target);
}

// What the watcher reported, from its thread.
struct Reports {
  std::mutex mutex;
  std::vector<rfb::RFBCursor> cursors;
  std::vector<rfb::VectorF> pointers;
  std::vector<std::string> clipboards;

  // The list comes in by reference, so it is first read under the lock, and a copy goes back that
  // the caller can compare while the watcher keeps appending. It must be one of this object's own
  // lists, since the mutex guards no others.
  template <typename T>
  std::vector<T> copy(const std::vector<T>& list) {
    std::lock_guard lock(mutex);
    return list;
  }
};

// Gives exactly `size` bytes of valid UTF-8, the same for the same seed. The loop runs only while
// three bytes are free, so the two-byte letter is never cut, and dots fill the rest: with size 8
// and one-byte characters alone, it stops at 6 bytes and adds two dots.
std::string largeText(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  text.reserve(size);
  while (text.size() + 3 <= size) {
    if (random() % 50 == 0) {
      text += "ж";
    } else {
      // '!' is 33 and 33 + 89 is 122, 'z', so these characters are printable ASCII without spaces
      // or line breaks.
      text.push_back(static_cast<char>('!' + random() % 90));
    }
  }
  while (text.size() < size) text.push_back('.');
  return text;
}

// An X client that owns the CLIPBOARD with answers of its own: `targets` as its TARGETS (none:
// it refuses to list them) and the bytes of each target in `data`, typed as the target. It
// records the targets it is asked for.
class FakeOwner {
 public:
  // The window comes first because a selection is owned by a window, and the thread comes last
  // because it reads what is set up here.
  FakeOwner(const std::string& display, std::optional<std::vector<std::string>> targets,
            std::map<std::string, std::string> data)
      : c_(xcb_connect(display.c_str(), nullptr)), targets_(std::move(targets)), data_(std::move(data)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    // answer() knows atoms only through this map and calls the others "other". A name given in
    // `targets` must be in this list too, because its atom is looked up here.
    for (const char* name : {"CLIPBOARD", "TARGETS", "UTF8_STRING", "STRING", "TEXT", "image/png"}) atom(name);
    xcb_set_selection_owner(c_, window_, atom("CLIPBOARD"), XCB_CURRENT_TIME);
    xcb_flush(c_);
    thread_ = std::thread([this] { run(); });
  }
  // run() looks at the flag at least every 20 ms or so, when its poll times out. The thread must
  // be joined before the connection closes, because it still uses it. Closing destroys the window,
  // and the clipboard is then without an owner.
  ~FakeOwner() {
    quit_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }

  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  xcb_atom_t atom(const std::string& name) {
    // The 0 is only_if_exists: an atom the server does not know yet is created.
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
                                        nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    names_[atom] = name;
    return atom;
  }

  void run() {
    while (!quit_) {
      // The timeout lets the loop see quit_ even when no event arrives.
      pollfd readable{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&readable, 1, 20);
      // Drains all that xcb holds: one read of the socket can bring several events, and poll would
      // not signal those already read.
      while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
        // The top bit only marks events that another client sent, so it is masked off before
        // comparing.
        if ((event->response_type & 0x7F) == XCB_SELECTION_REQUEST) {
          answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        }
        std::free(event);
      }
    }
  }

  // Follows the selection protocol: store the answer in the requestor's property, then notify it.
  // Both go over one connection in this order, so the property is there when the notice arrives.
  void answer(const xcb_selection_request_event_t& request) {
    const std::string target = names_.contains(request.target) ? names_[request.target] : "other";
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(target);
    }
    xcb_atom_t property = request.property;
    // An owner without a list falls through to `data_`, and with no "TARGETS" entry there the
    // request is refused.
    if (target == "TARGETS" && targets_) {
      std::vector<xcb_atom_t> atoms;
      for (const std::string& name : *targets_) {
        auto it = std::find_if(names_.begin(), names_.end(), [&](const auto& entry) { return entry.second == name; });
        atoms.push_back(it->first);
      }
      // Format 32 marks a list of atoms; the text answers below use format 8, plain bytes, and are
      // typed as the target asked for.
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(atoms.size()), atoms.data());
    } else if (auto it = data_.find(target); it != data_.end()) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                          static_cast<std::uint32_t>(it->second.size()), it->second.data());
    } else {
      // A notice without a property is how an owner tells the requestor that it cannot convert to
      // this target.
      property = XCB_NONE;
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = property;
    // An X event is 32 bytes on the wire and the notify struct is shorter, so it is copied into a
    // zeroed buffer of full size for xcb_send_event to read.
    char bytes[32] = {};
    std::memcpy(bytes, &notify, sizeof notify);
    xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, bytes);
    xcb_flush(c_);
  }

  xcb_connection_t* c_;
  xcb_window_t window_ = XCB_NONE;
  std::optional<std::vector<std::string>> targets_;
  std::map<std::string, std::string> data_;
  std::map<xcb_atom_t, std::string> names_;  // written before the thread starts
  std::atomic<bool> quit_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

class X11WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // After a skip the test body does not run, so the null `display` and `desktop` are not used.
    if (!testing_support::XvfbDisplay::available() || !testing_support::haveProgram("xclip")) GTEST_SKIP();
    // Without -noreset the server starts afresh whenever its last client leaves, as it does
    // between the sessions here, and a client connecting meanwhile can wait for ever.
    display = std::make_unique<testing_support::XvfbDisplay>("800x600x24", std::vector<std::string>{"-noreset"});
    desktop = server::X11Desktop::open(display->name());
  }

  // Separate from SetUp so that a test can use the desktop without callbacks, as the first one
  // does. The callbacks come on another thread, hence the lock in each.
  void start() {
    desktop->start(
        [this](rfb::RFBCursor cursor) {
          std::lock_guard lock(reports.mutex);
          reports.cursors.push_back(std::move(cursor));
        },
        [this](rfb::VectorF point) {
          std::lock_guard lock(reports.mutex);
          reports.pointers.push_back(point);
        },
        [this](std::string text) {
          std::lock_guard lock(reports.mutex);
          reports.clipboards.push_back(std::move(text));
        });
  }

  // Offers `text` on the clipboard from xclip for as long as the value lives.
  std::unique_ptr<testing_support::ChildProcess> xclipOffers(const std::string& text) {
    // The counter gives each offer its own file, so a later offer does not overwrite one that an
    // earlier xclip was given.
    const std::string path = directory.file("offer" + std::to_string(offers++));
    // The temporary stream closes at the end of this statement, so the file is complete before
    // xclip starts.
    std::ofstream(path, std::ios::binary) << text;
    // With -quiet xclip stays in the foreground, so the process held here is itself the
    // clipboard's owner.
    return std::make_unique<testing_support::ChildProcess>(std::vector<std::string>{
        "xclip", "-display", display->name(), "-quiet", "-selection", "clipboard", "-i", path});
  }

  std::string name() const { return display->name(); }

  testing_support::TempDir directory;
  int offers = 0;
  std::unique_ptr<testing_support::XvfbDisplay> display;
  std::unique_ptr<server::X11Desktop> desktop;
  Reports reports;
};

TEST_F(X11WatcherTest, ControllerTextIsOnTheClipboardInEveryTarget) {
  desktop->setClipboard("héllo wörld");
  EXPECT_TRUE(testing_support::waitUntil([&] { return clipboardOf(name()) == "héllo wörld"; }, 2s));
  EXPECT_EQ(clipboardOf(name(), "TEXT"), "héllo wörld");
  // STRING is Latin-1, one byte a character: é is U+00E9 and becomes E9, ö is U+00F6 and becomes
  // F6.
  EXPECT_EQ(clipboardOf(name(), "STRING"), "h\xE9llo w\xF6rld");
  const std::string targets = clipboardOf(name(), "TARGETS");
  for (const char* target : {"TARGETS", "UTF8_STRING", "STRING", "TEXT", "TIMESTAMP"}) {
    EXPECT_NE(targets.find(target), std::string::npos) << targets;
  }
}

TEST_F(X11WatcherTest, OtherClientsTextIsReportedOnceAndOwnTextNever) {
  start();
  desktop->setClipboard("from the controller");
  ASSERT_TRUE(testing_support::waitUntil([&] { return clipboardOf(name()) == "from the controller"; }, 2s));
  // Leaves time for a wrong report of the desktop's own text to come in.
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(reports.copy(reports.clipboards).empty());

  const auto offeredAt = std::chrono::steady_clock::now();
  auto xclip = xclipOffers("from X");
  ASSERT_TRUE(testing_support::waitUntil([&] { return !reports.copy(reports.clipboards).empty(); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - offeredAt, 1s);
  // A second report of the same offer would show up in this time.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(reports.copy(reports.clipboards), (std::vector<std::string>{"from X"}));

  // A clipboard manager taking the controller's text over with a copy is no news either.
  desktop->setClipboard("kept by a manager");
  // The controller's text must be on the clipboard before the copy is offered, or the copy would
  // not be a takeover.
  ASSERT_TRUE(testing_support::waitUntil([&] { return clipboardOf(name()) == "kept by a manager"; }, 2s));
  auto manager = xclipOffers("kept by a manager");
  std::this_thread::sleep_for(1500ms);
  // The one report is still "from X".
  EXPECT_EQ(reports.copy(reports.clipboards).size(), 1u);
}

TEST_F(X11WatcherTest, AnOwnersTargetsAreAskedForFirstAndUtf8IsPreferred) {
  start();
  using Targets = std::optional<std::vector<std::string>>;
  // `asked` is compared whole, so an extra request or another order fails the case. In the repair
  // case the stray FF becomes one U+FFFD (EF BF BD), and the cut-off sequence E2 82 becomes one as
  // well, not two.
  const struct {
    const char* name;
    Targets targets;
    std::map<std::string, std::string> data;
    std::vector<std::string> asked;
    std::optional<std::string> reported;
  } cases[] = {
      {"UTF-8 listed after Latin-1", Targets{{"TARGETS", "STRING", "UTF8_STRING"}},
       {{"STRING", "Latin-1"}, {"UTF8_STRING", "UTF-8 ü ж"}}, {"TARGETS", "UTF8_STRING"}, "UTF-8 ü ж"},
      {"Latin-1 alone", Targets{{"TARGETS", "STRING"}}, {{"STRING", "caf\xE9"}}, {"TARGETS", "STRING"}, "café"},
      {"no list of targets", std::nullopt, {{"UTF8_STRING", "unlisted"}}, {"TARGETS", "UTF8_STRING"}, "unlisted"},
      {"ill-formed UTF-8, repaired", Targets{{"TARGETS", "UTF8_STRING"}}, {{"UTF8_STRING", "ok \xFF then \xE2\x82"}},
       {"TARGETS", "UTF8_STRING"}, "ok \xEF\xBF\xBD then \xEF\xBF\xBD"},
      {"no text", Targets{{"TARGETS", "image/png"}}, {{"image/png", "PNG"}}, {"TARGETS"}, std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Reports pile up over the cases, so each case counts from where the one before ended.
    const std::size_t before = reports.copy(reports.clipboards).size();
    FakeOwner owner(name(), test.targets, test.data);
    if (test.reported) {
      ASSERT_TRUE(testing_support::waitUntil([&] { return reports.copy(reports.clipboards).size() > before; }, 2s));
      EXPECT_EQ(reports.copy(reports.clipboards).back(), *test.reported);
    } else {
      std::this_thread::sleep_for(1200ms);
      EXPECT_EQ(reports.copy(reports.clipboards).size(), before);
    }
    EXPECT_EQ(owner.asked(), test.asked);
  }
}

TEST_F(X11WatcherTest, EightMebibytesGoBothWaysIntact) {
  start();
  // Far more than the 256 KiB that a core X request can carry. The two directions use different
  // seeds, so the outgoing text cannot pass for the incoming one.
  const std::string out = largeText(8 * 1024 * 1024, 1);
  desktop->setClipboard(out);
  EXPECT_TRUE(testing_support::waitUntil([&] { return clipboardOf(name()) == out; }, 10s));

  const std::string in = largeText(8 * 1024 * 1024, 2);
  auto xclip = xclipOffers(in);
  ASSERT_TRUE(testing_support::waitUntil([&] { return !reports.copy(reports.clipboards).empty(); }, 10s));
  const auto received = reports.copy(reports.clipboards);
  ASSERT_EQ(received.size(), 1u);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 8 MiB of text.
  EXPECT_TRUE(received[0] == in) << received[0].size();
}

TEST_F(X11WatcherTest, CursorChangesAndLocalPointerMovesAreReported) {
  start();
  // The cursor shown at the start is reported without any change, and it serves below as the one
  // to return to.
  ASSERT_TRUE(testing_support::waitUntil([&] { return reports.copy(reports.cursors).size() == 1; }, 2s));

  xcb_connection_t* c = xcb_connect(name().c_str(), nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_font_t font = xcb_generate_id(c);
  xcb_open_font(c, font, 6, "cursor");
  const xcb_cursor_t cursor = xcb_generate_id(c);
  xcb_create_glyph_cursor(c, cursor, font, font, 152, 153, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);  // the text cursor
  // Shows `shown` on the root window; the next report, once it comes, is the only one.
  auto showAndTakeReport = [&](std::uint32_t shown) {
    const std::size_t before = reports.copy(reports.cursors).size();
    xcb_change_window_attributes(c, screen->root, XCB_CW_CURSOR, &shown);
    xcb_flush(c);
    EXPECT_TRUE(testing_support::waitUntil([&] { return reports.copy(reports.cursors).size() > before; }, 2s));
    // Gives a duplicate report time to arrive before the count is checked.
    std::this_thread::sleep_for(300ms);
    const auto cursors = reports.copy(reports.cursors);
    EXPECT_EQ(cursors.size(), before + 1);
    return cursors.back().pixels();
  };
  const auto first = reports.copy(reports.cursors).front().pixels();
  EXPECT_NE(showAndTakeReport(cursor), first);
  // Back to the default: the watcher hears of every change, not only the first.
  EXPECT_EQ(showAndTakeReport(XCB_NONE), first);
  xcb_disconnect(c);

  ASSERT_EQ(testing_support::runCommand({"env", "DISPLAY=" + name(), "xdotool", "mousemove", "300", "200"}), 0);
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        auto pointers = reports.copy(reports.pointers);
        return !pointers.empty() && pointers.back() == rfb::VectorF{300, 200};
      },
      2s));
  // Taken once xdotool's move has been reported; the desktop's own moves that follow must add
  // nothing.
  const std::size_t before = reports.copy(reports.pointers).size();
  desktop->pointer({400, 300}, 0);
  // A fractional position: the X pointer sits on whole pixels, so the place read back is not the
  // value given, and it must still not count as a local move.
  desktop->pointer({401.4, 300}, 0);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(reports.copy(reports.pointers).size(), before);
}

TEST_F(X11WatcherTest, AHostileClientLeavesTheDesktopRestoredAndResponsive) {
  start();
  // Saved before the flood, to be compared with the map after stop().
  const std::string keymap = testing_support::displayCommandOutput(name(), "xkbcomp -xkb " + name() + " -");
  testing_support::XListener listener(name());
  // A million key events take about 15 s in a release build and minutes in a sanitizer
  // build; ZEZ_KEY_EVENTS asks for them.
  const int kKeyEvents = std::getenv("ZEZ_KEY_EVENTS") ? std::atoi(std::getenv("ZEZ_KEY_EVENTS")) : 50000;
  // The first is 0x01110000, a Unicode keysym one past the last code point 10FFFF; the second
  // names a surrogate, which is no character.
  const std::uint32_t strange[] = {0x0110FFFF + 1, 0x0100D800, 0xFFFFFFFF, 0x02000041, 0x1234, 0x0D, 0};
  for (int i = 0; i < kKeyEvents; ++i) {
    if (i % 1000 == 0) {
      // Pressed at 0, 2000, 4000 and released at 1000, 3000, so each press has its release a
      // thousand events later.
      for (std::uint32_t keysym : strange) desktop->key(keysym, i % 2000 == 0);
    }
    // Events go in pairs: 0 and 1 press and release 'a', 2 and 3 'b', and after 52 events the
    // alphabet starts again.
    desktop->key(0x61 + static_cast<std::uint32_t>(i / 2 % 26), i % 2 == 0);
  }
  // A hundred different characters, U+4E00 to U+4E63, as Unicode keysyms.
  for (std::uint32_t v = 0x4E00; v < 0x4E00 + 100; ++v) {
    desktop->key(0x01000000 | v, true);
    desktop->key(0x01000000 | v, false);
  }
  std::string text = largeText(8 * 1024 * 1024, 40);
  for (int i = 0; i < 40; ++i) {
    // The numbers 10 to 49 take the place of two bytes, so each text differs from the last while
    // the size stays at 8 MiB.
    text.replace(0, 2, std::to_string(10 + i));
    desktop->setClipboard(text);
    std::this_thread::sleep_for(50ms);
  }
  const std::string& last = text;

  // The flood typed z as well, so what was recorded until now is dropped before the last key.
  listener.clear();
  desktop->key(0x7A, true);
  desktop->key(0x7A, false);
  EXPECT_TRUE(testing_support::waitUntil([&] { return listener.typed().find('z') != std::string::npos; }, 10s));
  EXPECT_TRUE(testing_support::waitUntil([&] { return clipboardOf(name()) == last; }, 10s));
  desktop->stop();
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return testing_support::displayCommandOutput(name(), "xkbcomp -xkb " + name() + " -") == keymap; }, 5s));
  // All 40 texts were the desktop's own, so none may come back as another client's.
  EXPECT_TRUE(reports.copy(reports.clipboards).empty());
}

}  // namespace
