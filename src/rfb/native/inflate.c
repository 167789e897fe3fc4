#include "rfb/native/inflate.h"

#include <stdlib.h>
/* next_in is const: the input is only read. */
#define ZLIB_CONST
#include <zlib.h>

enum {
  kChunk = 0x10000,     /* input handed to zlib, and output space offered, per call */
  kFirstOutput = 0x4000,
  kMinimumFree = 0x1000,
};

/* The stream is zlib-wrapped, but zlib is run on the raw deflate data inside: the two-byte
   header is checked here, and the Adler-32 checksum, which only a finished stream would
   deliver and an RFB server never finishes its stream, is not computed over every byte
   (it costs about a quarter of inflating). */
struct cinflate_stream {
  z_stream z;
  uint8_t* discard; /* kChunk bytes, allocated the first time output has to be dropped */
  uint8_t header[2];
  int headerBytes;
  int broken; /* a bad header, like corrupt data, ends the stream for good */
};

cinflate_stream* cinflate_new(void) {
  cinflate_stream* handle = calloc(1, sizeof *handle);
  if (handle == NULL) return NULL;
  if (inflateInit2(&handle->z, -MAX_WBITS) != Z_OK) {
    free(handle);
    return NULL;
  }
  return handle;
}

void cinflate_free(cinflate_stream* handle) {
  if (handle == NULL) return;
  inflateEnd(&handle->z);
  free(handle->discard);
  free(handle);
}

void cinflate_release(uint8_t* buffer) { free(buffer); }

static size_t smaller(size_t a, size_t b) { return a < b ? a : b; }

/* Takes the zlib header from the front of the input; returns how many bytes it took, or -1
   when the header is not that of a deflate stream with at most a 32 KiB window and no preset
   dictionary (which an RFB server has no way to announce). */
static long takeHeader(cinflate_stream* handle, const uint8_t* input, size_t inputLength) {
  size_t taken = 0;
  while (handle->headerBytes < 2 && taken < inputLength) handle->header[handle->headerBytes++] = input[taken++];
  if (taken == 0 || handle->headerBytes < 2) return (long)taken;
  const unsigned cmf = handle->header[0];
  const unsigned flg = handle->header[1];
  if ((cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20) != 0) return -1;
  return (long)taken;
}

int cinflate_process(cinflate_stream* handle, const uint8_t* input, size_t inputLength, size_t maximum,
                     uint8_t** output, size_t* capacityInOut, size_t* outputLength, uint64_t* produced,
                     cinflate_stop_check stop, void* context) {
  if (output == NULL || capacityInOut == NULL) return -1;
  uint8_t* buffer = *output;
  size_t capacity = buffer != NULL ? *capacityInOut : 0;
  *output = NULL;
  *capacityInOut = 0;
  if (handle == NULL || outputLength == NULL || (input == NULL && inputLength != 0) || handle->broken) {
    free(buffer);
    return -1;
  }
  *outputLength = 0;
  if (produced != NULL) *produced = 0;
  const long header = takeHeader(handle, input, inputLength);
  if (header < 0) {
    free(buffer);
    handle->broken = 1;
    return -1;
  }
  if (header > 0) {
    input += header;
    inputLength -= (size_t)header;
  }

  z_stream* z = &handle->z;
  z->next_in = NULL;
  z->avail_in = 0;
  size_t handed = 0;
  size_t kept = 0;
  uint64_t total = 0;

  for (;;) {
    if (stop != NULL && stop(context)) {
      free(buffer);
      handle->broken = 1;
      return -2;
    }
    if (z->avail_in == 0 && handed < inputLength) {
      const size_t chunk = smaller(kChunk, inputLength - handed);
      z->next_in = input + handed;
      z->avail_in = (uInt)chunk;
      handed += chunk;
    }

    uint8_t* space;
    size_t room;
    if (kept < maximum) {
      if (capacity - kept < kMinimumFree && capacity < maximum) {
        size_t grown = capacity == 0 ? kFirstOutput : capacity * 2;
        if (grown < kept + kMinimumFree) grown = kept + kMinimumFree;
        if (grown > maximum) grown = maximum;
        uint8_t* larger = realloc(buffer, grown);
        if (larger == NULL) {
          free(buffer);
          handle->broken = 1; /* input was consumed and its output lost */
          return -1;
        }
        buffer = larger;
        capacity = grown;
      }
      space = buffer + kept;
      /* A buffer from an earlier call may be larger than this call may keep. */
      room = smaller(smaller(capacity - kept, maximum - kept), kChunk);
    } else {
      if (handle->discard == NULL && (handle->discard = malloc(kChunk)) == NULL) {
        free(buffer);
        handle->broken = 1;
        return -1;
      }
      space = handle->discard;
      room = kChunk;
    }

    const uInt inBefore = z->avail_in;
    z->next_out = space;
    z->avail_out = (uInt)room;
    const int result = inflate(z, Z_SYNC_FLUSH);
    const size_t made = room - z->avail_out;
    total += made;
    if (space != handle->discard) kept += made;

    if (result == Z_OK || result == Z_BUF_ERROR) {
      /* No progress with room to write means zlib cannot go on with what it holds. */
      if (made == 0 && z->avail_in == inBefore && handed == inputLength) break;
      if (made > 0 || z->avail_in > 0 || handed < inputLength) continue;
      break;
    }
    if (result == Z_STREAM_END) break;
    free(buffer);
    handle->broken = 1;
    return -1;
  }

  *output = buffer;
  *capacityInOut = capacity;
  *outputLength = kept;
  if (produced != NULL) *produced = total;
  return 0;
}
