#ifndef ZEZ_RFB_NATIVE_MODEXP_H
#define ZEZ_RFB_NATIVE_MODEXP_H

/* base^exponent mod modulus over unsigned big-endian byte strings, by Montgomery
 * multiplication on 64-bit limbs. `out` has room for modulus_len bytes and receives the
 * result with leading zeros. Returns 0, or -1 (output untouched) for a modulus that is not
 * odd or not 1...1024 bytes long, a missing pointer, or no working memory. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int ccrypto_modexp(const uint8_t *base, size_t base_len, const uint8_t *exponent, size_t exponent_len,
                   const uint8_t *modulus, size_t modulus_len, uint8_t *out);

#ifdef __cplusplus
}
#endif

#endif
