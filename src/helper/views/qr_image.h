#pragma once

// A QR code of a text through libqrencode, error correction "M", each module 8 × 8 pixels,
// dark on white with the standard four-module quiet zone; a null image when the text does
// not fit a QR code.

#include <QImage>

#include <string>

namespace helper {

QImage qrImage(const std::string& text);

}  // namespace helper
