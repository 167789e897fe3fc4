#include "rfb/native/modexp.h"

#include <stdlib.h>
#include <string.h>

__extension__ typedef unsigned __int128 u128;

enum { MAX_MODULUS_BYTES = 1024 };

/* a >= b over n limbs. */
static int limbs_geq(const uint64_t *a, const uint64_t *b, size_t n) {
  for (size_t i = n; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return 1;
}

/* a -= b over n limbs; returns the borrow. */
static uint64_t limbs_sub(uint64_t *a, const uint64_t *b, size_t n) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t ai = a[i];
    const uint64_t d = ai - b[i] - borrow;
    borrow = (ai < b[i]) | ((ai == b[i]) & borrow);
    a[i] = d;
  }
  return borrow;
}

/* x = 2x + bit mod N, for x < N. */
static void limbs_double_mod(uint64_t *x, unsigned bit, const uint64_t *N, size_t n) {
  uint64_t carry = bit;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t top = x[i] >> 63;
    x[i] = (x[i] << 1) | carry;
    carry = top;
  }
  if (carry || limbs_geq(x, N, n)) limbs_sub(x, N, n);
}

/* dst = a * b * R^-1 mod N with R = 2^(64n). t has 2n + 4 limbs of scratch; dst may be a or b. */
static void mont_mul(uint64_t *dst, const uint64_t *a, const uint64_t *b, const uint64_t *N, size_t n, uint64_t k,
                     uint64_t *t) {
  memset(t, 0, (2 * n + 4) * sizeof *t);
  for (size_t i = 0; i < n; ++i) {
    uint64_t carry = 0;
    const uint64_t ai = a[i];
    for (size_t j = 0; j < n; ++j) {
      const u128 p = (u128)ai * b[j] + t[i + j] + carry;
      t[i + j] = (uint64_t)p;
      carry = (uint64_t)(p >> 64);
    }
    t[i + n] = carry;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint64_t m = t[i] * k;
    uint64_t carry = 0;
    for (size_t j = 0; j < n; ++j) {
      const u128 p = (u128)m * N[j] + t[i + j] + carry;
      t[i + j] = (uint64_t)p;
      carry = (uint64_t)(p >> 64);
    }
    for (size_t at = i + n; carry != 0; ++at) {
      const uint64_t s = t[at] + carry;
      carry = s < carry;
      t[at] = s;
    }
  }
  uint64_t *result = t + n;
  for (int round = 0; round < 8; ++round) {
    const int overflow = (t[2 * n] | t[2 * n + 1] | t[2 * n + 2]) != 0;
    if (!overflow && !limbs_geq(result, N, n)) break;
    /* The borrow out of the result comes off the overflow limbs. */
    uint64_t borrow = limbs_sub(result, N, n);
    for (size_t at = 2 * n; borrow != 0 && at < 2 * n + 3; ++at) {
      borrow = t[at] == 0;
      t[at] -= 1;
    }
  }
  memcpy(dst, result, n * sizeof *dst);
}

/* len bytes, most significant first; positions beyond the n limbs are 0. */
static void limbs_to_be(uint8_t *out, size_t len, const uint64_t *limbs, size_t n) {
  for (size_t i = 0; i < len; ++i) {
    const size_t byte = len - 1 - i; /* byte index from the least significant end */
    const size_t limb = byte / 8;
    out[i] = limb < n ? (uint8_t)(limbs[limb] >> (8 * (byte % 8))) : 0;
  }
}

int ccrypto_modexp(const uint8_t *base, size_t base_len, const uint8_t *exponent, size_t exponent_len,
                   const uint8_t *modulus, size_t modulus_len, uint8_t *out) {
  if (modulus_len < 1 || modulus_len > MAX_MODULUS_BYTES) return -1;
  if (!modulus || !out) return -1;
  if (!base && base_len != 0) return -1;
  if (!exponent && exponent_len != 0) return -1;
  if ((modulus[modulus_len - 1] & 1) == 0) return -1;

  size_t lead = 0;
  while (lead < modulus_len - 1 && modulus[lead] == 0) ++lead;
  const size_t len = modulus_len - lead;
  const size_t n = (len + 7) / 8;

  uint64_t *N = calloc(n, sizeof *N);
  uint64_t *b = calloc(n, sizeof *b);
  uint64_t *r2 = calloc(n, sizeof *r2);
  uint64_t *bM = calloc(n, sizeof *bM);
  uint64_t *acc = calloc(n, sizeof *acc);
  uint64_t *one = calloc(n, sizeof *one);
  uint64_t *t = calloc(2 * n + 4, sizeof *t);
  int status = -1;
  if (!N || !b || !r2 || !bM || !acc || !one || !t) goto done;

  for (size_t i = 0; i < len; ++i) {
    const size_t byte = len - 1 - i;
    N[byte / 8] |= (uint64_t)modulus[lead + i] << (8 * (byte % 8));
  }

  /* k = -N^-1 mod 2^64 by Newton's iteration: each step doubles the correct low bits, 1 -> 64. */
  uint64_t inverse = 1;
  for (int step = 0; step < 6; ++step) inverse *= 2 - N[0] * inverse;
  const uint64_t k = (uint64_t)0 - inverse;

  for (size_t i = 0; i < base_len; ++i) {
    for (int bit = 7; bit >= 0; --bit) limbs_double_mod(b, (base[i] >> bit) & 1u, N, n);
  }

  r2[0] = 1;
  if (n == 1 && N[0] == 1) r2[0] = 0;
  for (size_t i = 0; i < 128 * n; ++i) limbs_double_mod(r2, 0, N, n);

  mont_mul(bM, b, r2, N, n, k, t);

  int started = 0;
  for (size_t i = 0; i < exponent_len; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const unsigned set = (exponent[i] >> bit) & 1u;
      if (!started) {
        if (set) {
          memcpy(acc, bM, n * sizeof *acc);
          started = 1;
        }
        continue;
      }
      mont_mul(acc, acc, acc, N, n, k, t);
      if (set) mont_mul(acc, acc, bM, N, n, k, t);
    }
  }

  one[0] = 1;
  if (started) {
    mont_mul(acc, acc, one, N, n, k, t);
  } else {
    /* x^0 = 1, reduced: 0 for the modulus 1. */
    memset(acc, 0, n * sizeof *acc);
    acc[0] = (n == 1 && N[0] == 1) ? 0 : 1;
  }

  memset(out, 0, modulus_len);
  limbs_to_be(out + lead, len, acc, n);
  status = 0;

done:
  free(N);
  free(b);
  free(r2);
  free(bM);
  free(acc);
  free(one);
  free(t);
  return status;
}
