#include "rfb/byte_stream.h"

namespace rfb {

ByteStream::~ByteStream() = default;

}  // namespace rfb
