// Framebuffer updates and cut text against scripted servers: reading order, limits, the
// next request, applying, the dirty region and the cursors.

#include <gtest/gtest.h>
#include <zlib.h>

#include "session_harness.h"

namespace {

using namespace session_testing;
using rfb::RFBEvent;
namespace E = rfb::RFBEncoding;

// Pixels in the preferred format: B, G, R, 0.
Bytes pixels(std::size_t count, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  // Four bytes a pixel, so pixels(3, 1, 2, 3) is 12 bytes.
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), {b, g, r, 0});
  return out;
}

// One zlib stream across rectangles, flushed at the end of each, as servers send them.
class Deflater {
 public:
  // The state lives as long as the object, and later output refers back to earlier input. Use one
  // Deflater for each session and feed it in the order in which the rectangles are sent.
  Deflater() { deflateInit(&z_, Z_DEFAULT_COMPRESSION); }
  ~Deflater() { deflateEnd(&z_); }
  Bytes operator()(const Bytes& input) {
    // deflate is called only once for each input, so the buffer needs room for the whole output.
    // The extra 1024 bytes cover short inputs that grow through headers and the flush.
    Bytes out(input.size() + 1024);
    z_.next_in = const_cast<Bytef*>(input.data());
    z_.avail_in = static_cast<uInt>(input.size());
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    // A sync flush ends the output on a byte boundary, so the receiver can inflate this rectangle
    // completely while the stream stays open for the next.
    deflate(&z_, Z_SYNC_FLUSH);
    out.resize(out.size() - z_.avail_out);
    return out;
  }

 private:
  // Zeroed, because deflateInit reads the allocator fields, where null selects zlib's own
  // allocator.
  z_stream z_{};
};

// Zlib and ZRLE bodies both start with a four-byte count of the compressed bytes.
Bytes compressed(const Bytes& payload) { return concat({u32(static_cast<std::uint32_t>(payload.size())), payload}); }

TEST(SessionUpdate, LastRectEndsTheUpdateWhateverItAnnounced) {
  SessionHarness h;
  h.connect();
  // Five rectangles are announced but only the LastRect is sent. The byte 2 behind it must be read
  // as a bell, not as the start of a second rectangle.
  h.server.send(concat({updateHeader(5), rectangle(0, 0, 0, 0, E::lastRect), Bytes{2}}));
  EXPECT_EQ(h.nextRequest(), (Request{false, 0, 0, 64, 48})) << "nothing was drawn: the refresh is still due";
  h.waitFor<RFBEvent::Bell>();
  EXPECT_EQ(h.count<RFBEvent::Updated>(), 0);
}

TEST(SessionUpdate, EmptyUpdateAsksAgainAndReportsNothing) {
  SessionHarness h;
  h.connect();
  h.server.send(updateHeader(0));
  EXPECT_EQ(h.nextRequest(), (Request{false, 0, 0, 64, 48}));
  // An update without rectangles does not enter the count, and the next request still asks for the
  // full screen.
  EXPECT_EQ(h.session->traffic().updates, 0);
  h.server.send(concat({updateHeader(1), rectangle(0, 0, 2, 1, E::raw), pixels(2, 1, 2, 3)}));
  // One drawn rectangle is enough to end the refresh, even though it covers only two pixels of the
  // 64 × 48 screen.
  EXPECT_EQ(h.nextRequest(), (Request{true, 0, 0, 64, 48})) << "the refresh is done";
  EXPECT_EQ(h.waitFor<RFBEvent::Updated>(), (RFBEvent::Updated{0, 0, 2, 1}));
  EXPECT_EQ(h.session->traffic().updates, 1);
}

TEST(SessionUpdate, RefreshMovesOnBandByBandAndStartsAgainAfterAResize) {
  SessionHarness h;
  h.start();
  h.acceptNone();
  h.server.receive(1);
  h.server.send(serverInit(16384, 600, "wide"));
  EXPECT_EQ(h.readSetup().request, (Request{false, 0, 0, 16384, 256}));
  // A single pixel at the top left is enough to complete a band: the session moves on after an
  // update that drew something, wherever it drew.
  const auto band = [&] { h.server.send(concat({updateHeader(1), rectangle(0, 0, 1, 1, E::raw), pixels(1, 0, 0, 0)})); };
  band();
  EXPECT_EQ(h.nextRequest(), (Request{false, 0, 256, 16384, 256}));
  band();
  // The rest: 600 rows less two bands of 256 leave 88. The log counts rows from 1, so offset 512
  // appears as row 513.
  EXPECT_EQ(h.nextRequest(), (Request{false, 0, 512, 16384, 88}));
  EXPECT_TRUE(h.logged("Requesting full refresh rows 513\u2013600 of 600"));
  band();
  // All bands are done, so from here on the requests are incremental and cover the whole screen,
  // without a split.
  EXPECT_EQ(h.nextRequest(), (Request{true, 0, 0, 16384, 600}));
  // Two resizes: the last one counts, and the refresh starts over at its size.
  h.server.send(concat({updateHeader(2), rectangle(0, 0, 100, 100, E::desktopSize), rectangle(0, 0, 30, 20, E::desktopSize)}));
  EXPECT_EQ(h.nextRequest(), (Request{false, 0, 0, 30, 20}));
  // Both sizes are reported, in order, although only the second is requested.
  EXPECT_EQ(h.waitFor<RFBEvent::Resized>().width, 100);
  EXPECT_EQ(h.waitFor<RFBEvent::Resized>().width, 30);
  EXPECT_EQ(h.framebuffer->width(), 30);
}

struct LimitCase {
  const char* name;
  Bytes update;
  const char* failure;
};

TEST(SessionUpdate, EveryBodyIsCheckedBeforeItIsRead) {
  // The raw case needs 4096 * 4097 * 4 = 67125248 bytes, just past the 64 MiB of a 4096 × 4096
  // picture, and the compressed case is one byte past the same limit. A negative clipboard length
  // marks the extended form and its size is the absolute value; 0x80000000 is the case whose
  // absolute value does not fit in 32 signed bits. The last case would inflate to about 17 GB.
  const LimitCase cases[] = {
      {"raw", concat({updateHeader(1), rectangle(0, 0, 4096, 4097, E::raw)}), "Raw rectangle is 67125248 bytes"},
      {"compressed", concat({updateHeader(1), rectangle(0, 0, 8, 8, E::zlib), u32(67'108'865)}),
       "Compressed rectangle is 67108865 bytes"},
      {"zrle", concat({updateHeader(1), rectangle(0, 0, 8, 8, E::zrle), u32(0xFFFFFFFF)}),
       "Compressed rectangle is 4294967295 bytes"},
      {"resize 0", concat({updateHeader(1), rectangle(0, 0, 0, 10, E::desktopSize)}), "Desktop resize 0\u00D710 is not usable"},
      {"resize 16385", concat({updateHeader(1), rectangle(0, 0, 16385, 10, E::desktopSize)}),
       "Desktop resize 16385\u00D710 is not usable"},
      {"cursor", concat({updateHeader(1), rectangle(0, 0, 513, 1, E::cursor)}), "Cursor is 513\u00D71"},
      {"alpha cursor", concat({updateHeader(1), rectangle(0, 0, 1, 513, E::zezudazudoAlphaCursor), Bytes{1}}),
       "Cursor is 1\u00D7513"},
      {"video", concat({updateHeader(1), rectangle(0, 0, 64, 48, E::zezudazudoH264), u32(16), Bytes{1}, Bytes(16, 0)}),
       "Video outside high performance mode"},
      {"unknown", concat({updateHeader(1), rectangle(0, 0, 1, 1, 5)}), "Encoding 5 is not supported"},
      {"clipboard", concat({Bytes{3, 0, 0, 0}, u32(8'388'608)}), "Clipboard is 8388608 bytes"},
      {"extended clipboard", concat({Bytes{3, 0, 0, 0}, u32(static_cast<std::uint32_t>(-8'388'608))}),
       "Extended clipboard is 8388608 bytes"},
      {"extended clipboard minimum", concat({Bytes{3, 0, 0, 0}, u32(0x80000000)}), "Extended clipboard is 2147483648 bytes"},
      // A zlib rectangle far larger than any screen: refused before anything is inflated.
      {"zlib inflated", concat({updateHeader(1), rectangle(0, 0, 65535, 65535, E::zlib), compressed(Bytes{0x78, 0x9c})}),
       "Compressed rectangle inflates to more than 268435456 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h;
    h.connect();
    // The stream stays open and no pixel of the raw case is sent, so a session that read first and
    // checked later would hang here instead of failing with this text.
    h.server.send(c.update);
    EXPECT_EQ(h.failureText(), c.failure);
  }
}

TEST(SessionUpdate, BoundarySizesAreAccepted) {
  SessionHarness h;
  h.connect();
  h.server.send(concat({updateHeader(3), rectangle(0, 0, 16384, 1, E::desktopSize), rectangle(0, 0, 1, 16384, E::desktopSize),
                        rectangle(0, 0, 0, 0, E::zezudazudoAlphaCursor), Bytes{0}}));
  // 16384 is the largest side taken, in either direction, and the request uses the size that came
  // last.
  EXPECT_EQ(h.nextRequest(), (Request{false, 0, 0, 1, 16384}));
  EXPECT_EQ(h.waitFor<RFBEvent::Resized>().width, 16384);
  EXPECT_EQ(h.waitFor<RFBEvent::Resized>().height, 16384);
  // A cursor of 0 × 0 has only its scale byte, no pixels, and hides the pointer.
  EXPECT_TRUE(h.waitFor<RFBEvent::Cursor>().cursor.isHidden());
}

TEST(SessionUpdate, DirtyRegionIsTheUnionOfWhatWasDrawn) {
  SessionHarness h;
  h.connect();
  // Two rectangles, one of them partly outside the 64 × 48 framebuffer.
  h.server.send(concat({updateHeader(2), rectangle(0, 0, 10, 10, E::raw), pixels(100, 1, 2, 3),
                        rectangle(60, 40, 10, 10, E::raw), pixels(100, 9, 8, 7)}));
  // The union reaches from 0, 0 to the far corner of the second rectangle, 60 + 10 and 40 + 10. It
  // is not cut to the framebuffer, though only the part inside is drawn.
  EXPECT_EQ(h.waitFor<RFBEvent::Updated>(), (RFBEvent::Updated{0, 0, 70, 50}));
  // The fourth byte is sent as 0 but stored as 255, so the drawn pixels are opaque.
  EXPECT_EQ(h.framebuffer->bgra(63, 47), (std::array<std::uint8_t, 4>{9, 8, 7, 255}));
  EXPECT_EQ(h.framebuffer->bgra(5, 5), (std::array<std::uint8_t, 4>{1, 2, 3, 255}));

  // A copy of width 0 draws and reports nothing; a resize forgets what came before it.
  h.server.send(concat({updateHeader(3), rectangle(0, 0, 4, 4, E::raw), pixels(16, 5, 5, 5),
                        rectangle(10, 10, 0, 5, E::copyRect), Bytes{0, 0, 0, 0}, rectangle(0, 0, 32, 32, E::desktopSize)}));
  h.waitFor<RFBEvent::Resized>();
  h.server.send(concat({updateHeader(2), rectangle(0, 0, 32, 32, E::desktopSize), rectangle(2, 3, 1, 1, E::raw),
                        pixels(1, 4, 4, 4)}));
  h.waitFor<RFBEvent::Resized>();
  // The 4 × 4 rectangle of the update before is gone: it was drawn ahead of the resize in its
  // update, so it was never reported.
  EXPECT_EQ(h.waitFor<RFBEvent::Updated>(), (RFBEvent::Updated{2, 3, 1, 1}));
  // One from the first update and one from the last; the update that ended in a resize added none.
  EXPECT_EQ(h.count<RFBEvent::Updated>(), 2);

  // The body of a copy is its source, here x 2 and y 3, where the single pixel was drawn above. It
  // must turn up at 0, 1.
  h.server.send(concat({updateHeader(1), rectangle(0, 1, 3, 2, E::copyRect), Bytes{0, 2, 0, 3}}));
  EXPECT_EQ(h.waitFor<RFBEvent::Updated>(), (RFBEvent::Updated{0, 1, 3, 2}));
  EXPECT_EQ(h.framebuffer->bgra(0, 1), (std::array<std::uint8_t, 4>{4, 4, 4, 255}));
}

TEST(SessionUpdate, FirstPixelRectangleIsLoggedOnce) {
  SessionHarness h;
  h.connect();
  // The pointer position and the empty cursor come first but carry no pixels for the screen, so
  // the copy, encoding 1, is the one logged. The raw rectangle behind it must not be logged again.
  h.server.send(concat({updateHeader(4), rectangle(3, 4, 0, 0, E::pointerPosition), rectangle(0, 0, 0, 0, E::cursor),
                        rectangle(0, 0, 10, 10, E::copyRect), Bytes{0, 0, 0, 0}, rectangle(0, 0, 1, 1, E::raw),
                        pixels(1, 0, 0, 0)}));
  EXPECT_EQ(h.waitFor<RFBEvent::PointerPosition>().x, 3);
  h.waitFor<RFBEvent::Updated>();
  int first = 0;
  for (const auto& line : h.logs()) first += line.starts_with("First rectangle ");
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(h.logged("First rectangle 10\u00D710, encoding 1"));
}

TEST(SessionUpdate, PixelScrollIsAnnouncedOnce) {
  SessionHarness h;
  h.connect();
  EXPECT_FALSE(h.session->supportsPixelScroll());
  const auto confirmation = concat({updateHeader(1), rectangle(0, 0, 0, 0, E::zezudazudoPixelScroll)});
  h.server.send(confirmation);
  h.waitFor<RFBEvent::PixelScrollAvailable>();
  h.nextRequest();
  h.server.send(confirmation);
  // Waiting for this request shows that the second confirmation has been handled, so the count
  // below cannot be taken too early.
  h.nextRequest();
  EXPECT_TRUE(h.session->supportsPixelScroll());
  EXPECT_EQ(h.count<RFBEvent::PixelScrollAvailable>(), 1);
}

TEST(SessionUpdate, CutTextIsDecodedOrSkipped) {
  SessionHarness h;
  h.connect();
  // A length of -5 marks an extended message with 5 bytes of body. They are skipped whole, or the
  // next message would be misread.
  h.server.send(concat({Bytes{3, 0, 0, 0}, u32(static_cast<std::uint32_t>(-5)), Bytes(5, 0xAA)}));
  h.server.send(concat({Bytes{3, 0, 0, 0}, u32(6), text("h\xC3\xA9llo")}));
  // 0xE9 at the end is not valid UTF-8, so this text is read as Latin-1.
  h.server.send(concat({Bytes{3, 0, 0, 0}, u32(2), Bytes{'a', 0xE9}}));
  EXPECT_EQ(h.waitFor<RFBEvent::Clipboard>().text, "h\u00E9llo");
  EXPECT_EQ(h.waitFor<RFBEvent::Clipboard>().text, "a\u00E9");
  EXPECT_TRUE(h.logged("Ignored an extended clipboard message"));
}

TEST(SessionUpdate, LargeBodiesOfSuccessiveUpdatesAreEachReadWhole) {
  SessionHarness h;
  h.connect();
  // Bodies past the stash's size, growing and shrinking, each followed by a small rectangle
  // that is only read right if the body before it was.
  for (const unsigned rows : {100u, 70u, 130u, 65u}) {
    SCOPED_TRACE(rows);
    Bytes body;
    // At 4 bytes a pixel the bodies take 25600, 17920, 33280 and 16640 bytes. Blue counts the
    // pixels and green holds the row count, so bytes left over from another body would show.
    for (unsigned i = 0; i < 64 * rows; ++i)
      body.insert(body.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(rows), 7, 0});
    h.server.send(concat({updateHeader(2), rectangle(0, 0, 64, rows, E::raw), body, rectangle(5, 5, 1, 1, E::raw),
                          pixels(1, static_cast<std::uint8_t>(rows), 1, 2)}));
    EXPECT_EQ(h.waitFor<RFBEvent::Updated>(), (RFBEvent::Updated{0, 0, 64, static_cast<int>(rows)}));
    // Pixel 47 * 64 + 63 = 3071 has the low byte 255. It lies in the last visible row, although
    // each body is taller than the 48-row screen.
    EXPECT_EQ(h.framebuffer->bgra(63, 47), (std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(47 * 64 + 63),
                                                                        static_cast<std::uint8_t>(rows), 7, 255}));
    EXPECT_EQ(h.framebuffer->bgra(5, 5), (std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(rows), 1, 2, 255}));
  }
}

TEST(SessionUpdate, ZlibRectanglesShareOneStream) {
  SessionHarness h;
  h.connect();
  Deflater deflate;
  const auto first = deflate(pixels(4, 10, 20, 30));
  // Made by the same Deflater, so it continues the first stream and has no zlib header of its own.
  // A session that began a new inflater for each rectangle would fail on it.
  const auto second = deflate(pixels(4, 40, 50, 60));
  h.server.send(concat({updateHeader(2), rectangle(0, 0, 2, 2, E::zlib), compressed(first), rectangle(2, 0, 2, 2, E::zlib),
                        compressed(second)}));
  EXPECT_EQ(h.waitFor<RFBEvent::Updated>(), (RFBEvent::Updated{0, 0, 4, 2}));
  EXPECT_EQ(h.framebuffer->bgra(1, 1), (std::array<std::uint8_t, 4>{10, 20, 30, 255}));
  EXPECT_EQ(h.framebuffer->bgra(3, 1), (std::array<std::uint8_t, 4>{40, 50, 60, 255}));
}

TEST(SessionUpdate, ZlibRectangleOfAnyOtherSizeFails) {
  const struct {
    std::size_t pixels;
    // A 2 × 2 rectangle needs 16 bytes. Three pixels inflate to 12 and five to 20, so both too
    // little and too much are refused.
    const char* failure;
  } cases[] = {{3, "zlib rectangle inflated to 12 bytes, expected 16"},
               {5, "zlib rectangle inflated to 20 bytes, expected 16"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pixels);
    SessionHarness h;
    h.connect();
    Deflater deflate;
    h.server.send(concat({updateHeader(1), rectangle(0, 0, 2, 2, E::zlib), compressed(deflate(pixels(c.pixels, 1, 2, 3)))}));
    EXPECT_EQ(h.failureText(), c.failure);
    EXPECT_EQ(h.count<RFBEvent::Updated>(), 0);
  }
}

TEST(SessionUpdate, ZRLERectanglesDrawTheirTiles) {
  SessionHarness h;
  h.connect();
  Deflater deflate;
  // A 70 × 10 rectangle: a solid tile of 64 × 10, then a raw tile of 6 × 10.
  Bytes tiles{1, 0x11, 0x22, 0x33, 0};
  // Ten rows of 6 pixels. ZRLE leaves out the unused fourth byte, so each takes 3 bytes; the 0
  // that ends `tiles` above is the type byte of this raw tile.
  for (int i = 0; i < 60; ++i) tiles.insert(tiles.end(), {0x44, 0x55, 0x66});
  h.server.send(concat({updateHeader(1), rectangle(0, 0, 70, 10, E::zrle), compressed(deflate(tiles))}));
  EXPECT_EQ(h.waitFor<RFBEvent::Updated>(), (RFBEvent::Updated{0, 0, 70, 10}));
  EXPECT_EQ(h.framebuffer->bgra(10, 9), (std::array<std::uint8_t, 4>{0x11, 0x22, 0x33, 255}));
  EXPECT_EQ(h.framebuffer->bgra(63, 0), (std::array<std::uint8_t, 4>{0x11, 0x22, 0x33, 255}));
  // The raw tile lies wholly off the screen, yet its bytes still had to be read for the rectangle
  // to come out even.
  EXPECT_EQ(h.framebuffer->bgra(64, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0})) << "outside the 64-wide screen";
  // A byte more than the tiles use fails.
  Bytes extra{1, 1, 2, 3, 9};
  // A solid tile uses four of the five bytes, its type and one colour, and the 9 is left over. The
  // same Deflater goes on, as the session's inflater does.
  h.server.send(concat({updateHeader(1), rectangle(0, 0, 8, 8, E::zrle), compressed(deflate(extra))}));
  EXPECT_EQ(h.failureText(), "ZRLE rectangle had unused bytes");
}

TEST(SessionUpdate, RichCursorTakesItsMaskAndKeepsItsHotspotInside) {
  SessionHarness h;
  h.connect();
  // 8 × 2: the first row's mask keeps only its leftmost pixel, the second keeps all.
  h.server.send(concat({updateHeader(1), rectangle(40, 3, 8, 2, E::cursor), pixels(16, 1, 2, 3), Bytes{0x80, 0xFF}}));
  const auto cursor = h.waitFor<RFBEvent::Cursor>().cursor;
  ASSERT_EQ(cursor.pixels().size(), 16u);
  // The pixel comes as B 1, G 2, R 3 and is held as one number with alpha on top, then red, green
  // and blue.
  EXPECT_EQ(cursor.pixels()[0], 0xFF030201u);
  // A pixel outside the mask becomes 0 altogether, colour as well as alpha.
  EXPECT_EQ(cursor.pixels()[1], 0u);
  EXPECT_EQ(cursor.pixels()[7], 0u);
  EXPECT_EQ(cursor.pixels()[8], 0xFF030201u);
  // The hotspot was sent as 40, 3, outside the 8 × 2 shape, and is moved to its last column and
  // row.
  EXPECT_EQ(cursor.hotspotX(), 7);
  EXPECT_EQ(cursor.hotspotY(), 1);
  EXPECT_EQ(h.count<RFBEvent::Updated>(), 0) << "a cursor draws nothing";
}

TEST(SessionUpdate, AlphaCursorKeepsItsPixelsAndAScaleOfAtLeastOne) {
  SessionHarness h;
  h.connect();
  // Two updates: of two cursors in one update only the second would be reported.
  h.server.send(concat({updateHeader(1), rectangle(40, 3, 32, 32, E::zezudazudoAlphaCursor), Bytes{0},
                        Bytes(32 * 32 * 4, 0x80)}));
  const auto cursor = h.waitFor<RFBEvent::Cursor>().cursor;
  // The scale byte was 0 and is raised to 1. The hotspot's x of 40 is cut to 31, while its y of 3
  // is already inside and stays.
  EXPECT_EQ(cursor.scale(), 1);
  EXPECT_EQ(cursor.hotspotX(), 31);
  EXPECT_EQ(cursor.hotspotY(), 3);
  EXPECT_EQ(cursor.pixels()[0], 0x80808080u);
  h.server.send(concat({updateHeader(1), rectangle(0, 0, 0, 5, E::zezudazudoAlphaCursor), Bytes{7}}));
  const auto hidden = h.waitFor<RFBEvent::Cursor>().cursor;
  EXPECT_TRUE(hidden.isHidden());
  // An empty cursor has scale 1 whatever was sent, here 7.
  EXPECT_EQ(hidden.scale(), 1);
  // Only the scale byte was read: the session is in step for the next message.
  h.server.send(Bytes{2});
  h.waitFor<RFBEvent::Bell>();
}

}  // namespace

namespace {

// A 1 × 1 alpha cursor whose one pixel is `value`.
Bytes alphaCursor(std::uint32_t value) {
  Bytes pixel(4);
  // Lowest byte first, so the pixel reads back as `value` and each cursor can be told apart by its
  // number.
  for (int i = 0; i < 4; ++i) pixel[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return concat({rectangle(0, 0, 1, 1, E::zezudazudoAlphaCursor), Bytes{1}, pixel});
}

TEST(SessionHostileServer, OnlyTheNewestCursorWaitsForAViewerThatFallsBehind) {
  SessionHarness h;
  h.connect();
  // Three cursors around a pointer move in one update, then four updates of one cursor each,
  // none of them read by the viewer in the meantime.
  Bytes updates = concat({updateHeader(4), alphaCursor(1), rectangle(5, 6, 0, 0, E::pointerPosition),
                          alphaCursor(2), alphaCursor(3)});
  for (std::uint32_t value = 4; value <= 7; ++value) updates = concat({updates, updateHeader(1), alphaCursor(value)});
  h.server.send(updates);
  // One request follows each of the five updates. Reading requests takes no events, so the viewer
  // stays behind; waitFor or logged at this point would spoil the test.
  for (int i = 0; i < 5; ++i) h.nextRequest();
  // The session has handled all it was sent and waits for more, so nothing can still be added to
  // its events.
  ASSERT_TRUE(h.server.waitForIdleRead());
  h.takePending();
  std::vector<std::uint32_t> cursors;
  for (const auto& event : h.seen)
    if (const auto* c = event.as<RFBEvent::Cursor>()) cursors.push_back(c->cursor.pixels().at(0));
  // Seven cursors were sent and only the last is left, while the pointer move between them is
  // kept.
  EXPECT_EQ(cursors, std::vector<std::uint32_t>{7});
  EXPECT_EQ(h.count<RFBEvent::PointerPosition>(), 1);
  // Read at once, each new shape is reported again.
  h.server.send(concat({updateHeader(1), alphaCursor(8)}));
  EXPECT_EQ(h.waitFor<RFBEvent::Cursor>().cursor.pixels().at(0), 8u);
}

TEST(SessionHostileServer, LengthsThatLieEndTheSessionWithoutHoldingWhatNeverCame) {
  {
    SessionHarness h;
    // 60 MiB is under the 64 MiB limit, so the length passes the check and the session really does
    // start to read the body.
    h.connect();
    // 60 MiB announced, ten bytes sent, then the server goes away.
    h.server.send(concat({updateHeader(1), rectangle(0, 0, 8, 8, E::zlib), u32(60 << 20), Bytes(10, 0)}));
    h.server.finish();
    EXPECT_EQ(h.failureText(), "Connection closed");
  }
  {
    SessionHarness h;
    h.session->setStallTimeout(200ms);
    h.connect();
    // The stream stays open this time, so only the stall timeout can end the wait for the rest of
    // the body.
    h.server.send(concat({updateHeader(1), rectangle(0, 0, 8, 8, E::zrle), u32(60 << 20), Bytes(10, 0)}));
    EXPECT_EQ(h.failureText(), "The server stopped sending in the middle of a message");
  }
}

}  // namespace
