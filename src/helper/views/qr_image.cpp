/*
 * Encodes a text's bytes with libqrencode and paints the resulting square of modules, one block of
 * pixels each, into a two-colour image.
 */
#include "helper/views/qr_image.h"

#include <qrencode.h>

#include <memory>

namespace helper {
namespace {

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

constexpr int kModule = 8;
constexpr int kQuietZone = 4;

}  // namespace

QImage qrImage(const std::string& text) {
  // Version 0 lets the library pick the smallest code that fits.
  const std::unique_ptr<QRcode, QRcodeFree> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M));
  if (!code) return {};
  // The smallest code is 21 modules wide: (21 + 2 * 4) * 8 = 232 pixels.
  const int side = (code->width + 2 * kQuietZone) * kModule;
  QImage image(side, side, QImage::Format_Mono);
  image.setColor(0, qRgb(255, 255, 255));
  image.setColor(1, qRgb(0, 0, 0));
  image.fill(0);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Only the lowest bit means dark; the others describe the module's role.
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < kModule; ++dy) {
        for (int dx = 0; dx < kModule; ++dx) {
          image.setPixel((x + kQuietZone) * kModule + dx, (y + kQuietZone) * kModule + dy, 1);
        }
      }
    }
  }
  return image;
}

}  // namespace helper
