#ifndef ZEZ_RFB_NATIVE_INFLATE_H
#define ZEZ_RFB_NATIVE_INFLATE_H

/* One persistent zlib inflate stream, fed a whole RFB rectangle at a time. The server
   compresses every rectangle of an encoding into one zlib stream and flushes it at the end
   of each rectangle, so the stream's state carries from one call to the next. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cinflate_stream cinflate_stream;

/* A new stream, or NULL when memory or zlib initialisation fails. */
cinflate_stream* cinflate_new(void);

/* Ends the zlib stream and frees the handle; NULL does nothing. */
void cinflate_free(cinflate_stream* handle);

/* Frees an output buffer returned by cinflate_process; NULL does nothing. */
void cinflate_release(uint8_t* buffer);

/* Asked between chunks of output; a non-zero answer abandons the call. A few kilobytes of
   input can take minutes to inflate, and whoever waits for the result may have given up. */
typedef int (*cinflate_stop_check)(void* context);

/* Inflates all of the input with a synchronous flush. At most `maximum` bytes of output are
   kept in *output (*outputLength of them); output beyond that is inflated into scratch space
   and dropped, so that the stream stays in step with the server without the caller holding
   more than a rectangle can legally need. *output may come holding a buffer of *capacity
   bytes from an earlier call (or NULL and 0): it is written into and grown as needed, so
   that a session's rectangles of megabytes do not each take fresh memory; on return *output
   and *capacity are the buffer, to free with cinflate_release or to pass again. *produced
   (when not NULL) receives every byte the input inflated to, kept or not. `stop` (when not
   NULL) is called with `context` before each chunk. Returns 0; -1 on bad arguments, memory
   failure or corrupt data (a bad zlib header included); -2 when `stop` asked to stop. After
   -1 or -2 the buffer is freed and nothing is returned, and the stream, no longer in step
   with its data, fails every later call with -1. */
int cinflate_process(cinflate_stream* handle, const uint8_t* input, size_t inputLength, size_t maximum,
                     uint8_t** output, size_t* capacity, size_t* outputLength, uint64_t* produced,
                     cinflate_stop_check stop, void* context);

#ifdef __cplusplus
}
#endif

#endif
