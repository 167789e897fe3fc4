/*
 * Turns a symbol's name into a QIcon by way of SVG text. A name is looked up in a constant table
 * of drawing bodies, the body is wrapped in an SVG root that sets the colour, and the result is
 * rasterised at a range of sizes. Plain symbols and tiled ones take the same path and differ in
 * what is wrapped; the application's icon skips the table and comes from a resource file. Finished
 * icons stay in function-local statics for the life of the process. These have no lock around
 * their lookups and hold pixmaps, so the functions that return icons belong on the GUI thread,
 * once the QGuiApplication exists.
 */
#include "helper/views/symbol_icon.h"

#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSvgRenderer>

#include <array>
#include <map>
#include <utility>

namespace helper {
namespace {

// 24 × 24 drawings; badges keep their own colours, the rest follows currentColor.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kSymbols{{
    {"display",
     R"(<rect x="2.5" y="3.5" width="19" height="13" rx="2" fill="none" stroke="currentColor" stroke-width="2"/>
<path d="M8 21h8M12 17v4" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>)"},
    {"display.trianglebadge.exclamationmark",
     R"(<rect x="2.5" y="3.5" width="19" height="13" rx="2" fill="none" stroke="currentColor" stroke-width="2"/>
<path d="M8 21h8M12 17v4" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>
<path d="M17 9l6 11h-12z" fill="#e0a000" stroke="#fff" stroke-width="1"/><path d="M17 12.5v3.5M17 17.6v.4" stroke="#000" stroke-width="1.4" stroke-linecap="round"/>)"},
    {"display.and.arrow.down",
     R"(<rect x="2.5" y="3.5" width="19" height="13" rx="2" fill="none" stroke="currentColor" stroke-width="2"/>
<path d="M8 21h8M12 17v4" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>
<path d="M12 6.5v6M9 10l3 3 3-3" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>)"},
    {"bell.badge",
     R"(<path d="M6 17V11a6 6 0 0 1 12 0v6l2 2H4z" fill="none" stroke="currentColor" stroke-width="2" stroke-linejoin="round"/>
<path d="M10 21h4" stroke="currentColor" stroke-width="2" stroke-linecap="round"/><circle cx="18.5" cy="5.5" r="3.5" fill="#e5484d"/>)"},
    {"bell.badge.fill",
     R"(<path d="M6 17V11a6 6 0 0 1 12 0v6l2 2H4z" fill="currentColor"/>
<path d="M10 21h4" stroke="currentColor" stroke-width="2" stroke-linecap="round"/><circle cx="18.5" cy="5.5" r="3.5" fill="#e5484d"/>)"},
    {"iphone",
     R"(<rect x="7" y="2.5" width="10" height="19" rx="2.5" fill="none" stroke="currentColor" stroke-width="2"/><path d="M11 18.5h2" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/>)"},
    {"iphone.slash",
     R"(<rect x="7" y="2.5" width="10" height="19" rx="2.5" fill="none" stroke="currentColor" stroke-width="2"/><path d="M4 3l16 18" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>)"},
    {"rectangle.on.rectangle",
     R"(<rect x="7" y="7" width="14" height="11" rx="2" fill="none" stroke="currentColor" stroke-width="2"/><path d="M3 14V6a2 2 0 0 1 2-2h11" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>)"},
    {"iphone.radiowaves.left.and.right",
     R"(<rect x="8.5" y="3.5" width="7" height="17" rx="2" fill="none" stroke="currentColor" stroke-width="1.8"/>
<path d="M5.5 8a6 6 0 0 0 0 8M2.5 6a9.5 9.5 0 0 0 0 12M18.5 8a6 6 0 0 1 0 8M21.5 6a9.5 9.5 0 0 1 0 12" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/>)"},
    {"checkmark.circle.fill",
     R"(<circle cx="12" cy="12" r="10" fill="currentColor"/><path d="M7 12.5l3.2 3.2L17 9" fill="none" stroke="#fff" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/>)"},
    {"xmark.circle.fill",
     R"(<circle cx="12" cy="12" r="10" fill="currentColor"/><path d="M8.5 8.5l7 7M15.5 8.5l-7 7" stroke="#fff" stroke-width="2.2" stroke-linecap="round"/>)"},
    {"arrow.triangle.2.circlepath",
     R"(<path d="M19 12a7 7 0 0 1-12 5M5 12a7 7 0 0 1 12-5" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>
<path d="M17 3v4h-4M7 21v-4h4" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>)"},
    {"exclamationmark.triangle.fill",
     R"(<path d="M12 2.5l10.5 18.5h-21z" fill="currentColor" stroke-linejoin="round"/><path d="M12 9v5.5M12 17.5v.5" stroke="#fff" stroke-width="2.2" stroke-linecap="round"/>)"},
    {"qrcode",
     R"(<g fill="none" stroke="currentColor" stroke-width="2"><rect x="3" y="3" width="7" height="7"/><rect x="14" y="3" width="7" height="7"/><rect x="3" y="14" width="7" height="7"/></g>
<g fill="currentColor"><rect x="14" y="14" width="3" height="3"/><rect x="18" y="18" width="3" height="3"/><rect x="18" y="14" width="3" height="2"/><rect x="14" y="19" width="3" height="2"/></g>)"},
    {"macwindow",
     R"(<rect x="2.5" y="4" width="19" height="16" rx="2" fill="none" stroke="currentColor" stroke-width="2"/><path d="M2.5 8.5h19" stroke="currentColor" stroke-width="2"/>)"},
    {"doc.on.doc",
     R"(<rect x="8" y="7" width="12" height="14" rx="2" fill="none" stroke="currentColor" stroke-width="2"/><path d="M5 17V5a2 2 0 0 1 2-2h9" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>)"},
    {"info.circle",
     R"(<circle cx="12" cy="12" r="9.5" fill="none" stroke="currentColor" stroke-width="1.8"/><path d="M12 11v6" stroke="currentColor" stroke-width="2" stroke-linecap="round"/><circle cx="12" cy="7.6" r="1.3" fill="currentColor"/>)"},
    {"checkmark",
     R"(<path d="M5 12.5l4.5 4.5L19 7" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/>)"},
}};

// Finds a name by an exact, case-sensitive search through the table; an empty view means the name
// is unknown, which the callers test for. The view returned points into a string literal, so it
// stays valid for the whole run and can serve as a cache key.
std::string_view drawing(std::string_view name) {
  for (const auto& [symbol, body] : kSymbols) {
    if (symbol == name) return body;
  }
  return {};
}

QPixmap render(const QByteArray& svg, int side, qreal scale) {
  // The pixmap is sized in device pixels: side 16 at scale 2 allocates 32 × 32.
  QPixmap pixmap(QSize(side, side) * scale);
  // A new pixmap's contents are undefined, and the drawings leave much of their square unpainted.
  pixmap.fill(Qt::transparent);
  // Set before the painter begins, so that the painter works in logical units: the rectangle below
  // stays 16 × 16 in the example and still covers all 32 × 32 pixels.
  pixmap.setDevicePixelRatio(scale);
  QSvgRenderer renderer(svg);
  QPainter painter(&pixmap);
  renderer.render(&painter, QRectF(0, 0, side, side));
  return pixmap;
}

// The application's tile: a blue rounded square that a symbol is drawn on in white, so that
// it stands out on light and dark panels alike.
constexpr std::string_view kTile =
    R"svg(<defs><linearGradient id="tile" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#3b8cf0"/>)svg"
    R"svg(<stop offset="1" stop-color="#1f5fc4"/></linearGradient></defs>)svg"
    R"svg(<rect x="1" y="1" width="22" height="22" rx="5" fill="url(#tile)"/>)svg";

// Draws each size from the SVG itself rather than scaling one bitmap, so thin strokes stay crisp.
// Sizes are logical: a 32-pixel pixmap is made twice, as side 16 at ratio 2 and as side 32 at
// ratio 1, and the strokes' look on screen differs between them.
QIcon iconOf(const QByteArray& svg) {
  QIcon icon;
  for (const int side : {16, 22, 24, 32, 48, 64, 128}) {
    icon.addPixmap(render(svg, side, 1));
    icon.addPixmap(render(svg, side, 2));
  }
  return icon;
}

// Wraps a body in a root element whose `color` is what "currentColor" inside it resolves to; parts
// with a colour of their own are unaffected. QColor::name() writes "#rrggbb", so QColor(0x2f,
// 0xa8, 0x4f) becomes "#2fa84f" and alpha is not passed on. The body goes in unescaped and must
// already be valid SVG markup.
QByteArray svgOf(std::string_view body, const QColor& color) {
  return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" color=")" + color.name().toUtf8() + "\">" +
         QByteArray(body.data(), static_cast<qsizetype>(body.size())) + "</svg>";
}

}  // namespace

QByteArray applicationIconSvg() {
  // The installed desktop icon is the same file, so the windows and the menus of the desktop
  // show one drawing.
  QFile file(QStringLiteral(":/icons/app.zezudazudo.Helper.svg"));
  // A resource that cannot be opened gives an empty array, not an error.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QIcon applicationIcon() {
  // Read and drawn once, on the first call; later calls share the same icon.
  static const QIcon icon = iconOf(applicationIconSvg());
  return icon;
}

QIcon tileIcon(std::string_view name) {
  const std::string_view body = drawing(name);
  // Returning before the cache is touched keeps unknown names out of it.
  if (body.empty()) return applicationIcon();
  // Keyed by the body and not by `name`: the caller's name may view a string that changes or goes
  // away, while the body is a literal that outlives the map.
  static std::map<std::string_view, QIcon> drawn;
  if (const auto found = drawn.find(body); found != drawn.end()) return found->second;
  // The symbol a little smaller than the tile, centred on it.
  const std::string inner = std::string(kTile) + R"svg(<g transform="translate(3.6 3.6) scale(.7)">)svg" + std::string(body) +
                            "</g>";
  // Scaling by .7 makes the 24-unit drawing 16.8 units wide; moved by 3.6 it spans 3.6 to 20.4,
  // leaving 3.6 on either side, inside the tile's own 1 to 23.
  return drawn[body] = iconOf(svgOf(inner, Qt::white));
}

// Tells an unknown name from a known one without drawing anything, a difference that tileIcon()
// hides behind its fallback.
bool hasSymbol(std::string_view name) { return !drawing(name).empty(); }

QIcon symbolIcon(std::string_view name, QColor color) {
  const std::string_view body = drawing(name);
  if (body.empty()) return {};
  // Resolved before the key is built, so a changed palette leads to a new key and a fresh drawing
  // instead of an icon in the old text colour.
  if (!color.isValid()) color = QGuiApplication::palette().color(QPalette::WindowText);
  // Rows are built again whenever their content changes; drawing the SVG at every size each
  // time would cost more than the rest of the row. Icons are shared values, and the
  // interface has a few dozen of them at most.
  static std::map<std::pair<std::string_view, QRgb>, QIcon> drawn;
  // The same symbol in two colours is two entries. As in tileIcon(), the key views the literal and
  // never the caller's name.
  const auto key = std::pair(body, color.rgba());
  if (const auto found = drawn.find(key); found != drawn.end()) return found->second;
  return drawn[key] = iconOf(svgOf(body, color));
}

}  // namespace helper
