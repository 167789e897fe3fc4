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

/* Bit `bit` of a big-endian exponent, counted from the least significant. */
static unsigned exponent_bit(const uint8_t *exponent, size_t len, size_t bit) {
  return (exponent[len - 1 - bit / 8] >> (bit % 8)) & 1u;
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

/* The running sum of one column of the product-scanning multiplication, three limbs. */
typedef struct {
  uint64_t c0, c1, c2;
} column;

#if defined(__x86_64__) && defined(__GNUC__)
/* One multiply and a three-limb add with the carry flag: compilers do not find this
 * sequence on their own from 128-bit arithmetic. */
#define COLUMN_ADD(c, a, b)                                                             \
  do {                                                                                  \
    uint64_t a_ = (a);                                                                  \
    __asm__("mulq %4\n\taddq %%rax, %0\n\tadcq %%rdx, %1\n\tadcq $0, %2"                  \
            : "+r"((c).c0), "+r"((c).c1), "+r"((c).c2), "+a"(a_)                        \
            : "rm"((uint64_t)(b))                                                       \
            : "rdx", "cc");                                                             \
  } while (0)
#else
#define COLUMN_ADD(c, a, b)                                                      \
  do {                                                                           \
    const u128 p_ = (u128)(a) * (b);                                             \
    const u128 s_ = (u128)(c).c0 + (uint64_t)p_;                                 \
    const u128 t_ = (u128)(c).c1 + (uint64_t)(p_ >> 64) + (uint64_t)(s_ >> 64); \
    (c).c0 = (uint64_t)s_;                                                       \
    (c).c1 = (uint64_t)t_;                                                       \
    (c).c2 += (uint64_t)(t_ >> 64);                                              \
  } while (0)
#endif

/* Shifts the sum one limb to the right and returns the limb shifted out. */
static inline uint64_t column_shift(column *c) {
  const uint64_t out = c->c0;
  c->c0 = c->c1;
  c->c1 = c->c2;
  c->c2 = 0;
  return out;
}

/* Reduces the n-limb result r with its overflow limb below N: at most eight subtractions,
 * though the bounds of the inputs make one the most that happens. */
static void reduce_result(uint64_t *dst, uint64_t *r, uint64_t overflow, const uint64_t *N, size_t n) {
  for (int round = 0; round < 8; ++round) {
    if (overflow == 0 && !limbs_geq(r, N, n)) break;
    overflow -= limbs_sub(r, N, n);
  }
  memcpy(dst, r, n * sizeof *dst);
}

/* c += d. */
static inline void column_merge(column *c, const column *d) {
  const u128 s0 = (u128)c->c0 + d->c0;
  const u128 s1 = (u128)c->c1 + d->c1 + (uint64_t)(s0 >> 64);
  c->c0 = (uint64_t)s0;
  c->c1 = (uint64_t)s1;
  c->c2 += d->c2 + (uint64_t)(s1 >> 64);
}

/* Closes column i of a Montgomery product: in the lower half it fixes limb i of m, which
 * clears the column's low limb; in the upper half it takes out limb i - n of the result. */
static inline void column_close(column *c, size_t i, size_t n, uint64_t *m, uint64_t *r, const uint64_t *N,
                                uint64_t k) {
  if (i < n) {
    m[i] = c->c0 * k;
    COLUMN_ADD(*c, m[i], N[0]);
    column_shift(c);
  } else {
    r[i - n] = column_shift(c);
  }
}

/* dst = a * b * R^-1 mod N with R = 2^(64n), for a, b < N. The schoolbook product and the
 * Montgomery reduction run interleaved column by column (product scanning), which keeps the
 * running sums in registers: limb i of m = -t * N^-1 is fixed when column i is complete.
 * The products a * b and m * N of a column go to two sums of their own, so that their
 * carry chains do not wait for each other. t holds 2n + 4 limbs of scratch: m in its first
 * n, the result after them; dst may be a or b. */
static inline __attribute__((always_inline)) void mont_mul_body(uint64_t *dst, const uint64_t *a, const uint64_t *b,
                                                             const uint64_t *N, size_t n, uint64_t k, uint64_t *t) {
  uint64_t *m = t;
  uint64_t *r = t + n;
  column c = {0, 0, 0};
  /* Unrolled completely in the fixed-size copies below. */
  _Pragma("GCC unroll 64") for (size_t i = 0; i < 2 * n; ++i) {
    const size_t from = i < n ? 0 : i - n + 1;
    const size_t to = i < n ? i : n; /* exclusive, for the m * N products */
    column reduction = {0, 0, 0};
    for (size_t j = from; j < to; ++j) {
      COLUMN_ADD(c, a[j], b[i - j]);
      COLUMN_ADD(reduction, m[j], N[i - j]);
    }
    if (i < n) COLUMN_ADD(c, a[i], b[0]);
    column_merge(&c, &reduction);
    column_close(&c, i, n, m, r, N, k);
  }
  reduce_result(dst, r, c.c0, N, n);
}

/* mont_mul(dst, a, a): every cross product a[j] * a[i - j] appears twice in a column, so
 * it is taken once and doubled. */
static inline __attribute__((always_inline)) void mont_sqr_body(uint64_t *dst, const uint64_t *a, const uint64_t *N,
                                                             size_t n, uint64_t k, uint64_t *t) {
  uint64_t *m = t;
  uint64_t *r = t + n;
  column c = {0, 0, 0};
  /* Unrolled completely in the fixed-size copies below. */
  _Pragma("GCC unroll 64") for (size_t i = 0; i < 2 * n; ++i) {
    const size_t from = i < n ? 0 : i - n + 1;
    const size_t to = i < n ? i : n; /* exclusive, for the m * N products */
    column cross = {0, 0, 0};
    size_t j = from;
    for (; 2 * j < i; ++j) COLUMN_ADD(cross, a[j], a[i - j]);
    column reduction = {0, 0, 0};
    for (size_t q = from; q < to; ++q) COLUMN_ADD(reduction, m[q], N[i - q]);
    /* Each cross product counts twice. */
    cross.c2 = (cross.c2 << 1) | (cross.c1 >> 63);
    cross.c1 = (cross.c1 << 1) | (cross.c0 >> 63);
    cross.c0 <<= 1;
    if (2 * j == i) COLUMN_ADD(cross, a[j], a[j]);
    column_merge(&c, &cross);
    column_merge(&c, &reduction);
    column_close(&c, i, n, m, r, N, k);
  }
  reduce_result(dst, r, c.c0, N, n);
}

/* Moduli of 512 and 1024 bits, the usual sizes of the Diffie-Hellman exchange, get copies of
 * the products with the limb count fixed: every loop bound is then known, the columns unroll
 * completely and the running sums stay in registers, which takes about 40 % off a product
 * against the loops over a variable count. Larger sizes gain little for much more code. */
#define FIXED_SIZE_PRODUCTS(LIMBS)                                                                         \
  static void mont_mul_##LIMBS(uint64_t *dst, const uint64_t *a, const uint64_t *b, const uint64_t *N,     \
                               uint64_t k, uint64_t *t) {                                                  \
    mont_mul_body(dst, a, b, N, LIMBS, k, t);                                                              \
  }                                                                                                        \
  static void mont_sqr_##LIMBS(uint64_t *dst, const uint64_t *a, const uint64_t *N, uint64_t k, uint64_t *t) { \
    mont_sqr_body(dst, a, N, LIMBS, k, t);                                                                 \
  }
FIXED_SIZE_PRODUCTS(8)
FIXED_SIZE_PRODUCTS(16)

static void mont_mul(uint64_t *dst, const uint64_t *a, const uint64_t *b, const uint64_t *N, size_t n, uint64_t k,
                     uint64_t *t) {
  switch (n) {
    case 8: mont_mul_8(dst, a, b, N, k, t); break;
    case 16: mont_mul_16(dst, a, b, N, k, t); break;
    default: mont_mul_body(dst, a, b, N, n, k, t); break;
  }
}

static void mont_sqr(uint64_t *dst, const uint64_t *a, const uint64_t *N, size_t n, uint64_t k, uint64_t *t) {
  switch (n) {
    case 8: mont_sqr_8(dst, a, N, k, t); break;
    case 16: mont_sqr_16(dst, a, N, k, t); break;
    default: mont_sqr_body(dst, a, N, n, k, t); break;
  }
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
  uint64_t *table = calloc(32 * n, sizeof *table);
  int status = -1;
  if (!N || !b || !r2 || !bM || !acc || !one || !t || !table) goto done;

  for (size_t i = 0; i < len; ++i) {
    const size_t byte = len - 1 - i;
    N[byte / 8] |= (uint64_t)modulus[lead + i] << (8 * (byte % 8));
  }

  /* k = -N^-1 mod 2^64 by Newton's iteration: each step doubles the correct low bits, 1 -> 64. */
  uint64_t inverse = 1;
  for (int step = 0; step < 6; ++step) inverse *= 2 - N[0] * inverse;
  const uint64_t k = (uint64_t)0 - inverse;

  /* R^2 mod N = 2^(128n): doublings up to 2^(64n + s), the Montgomery form of 2^s, then j
   * Montgomery squarings, each doubling the power, where s * 2^j = 64n. */
  size_t j = 0;
  while (((64 * n) >> j) % 2 == 0) ++j;
  const size_t s = (64 * n) >> j;
  r2[0] = (n == 1 && N[0] == 1) ? 0 : 1;
  for (size_t i = 0; i < 64 * n + s; ++i) limbs_double_mod(r2, 0, N, n);
  for (size_t i = 0; i < j; ++i) mont_sqr(r2, r2, N, n, k, t);

  /* The base in Montgomery form, b * R mod N. A base of at most n limbs goes straight into
   * the multiplication by R^2 (any value below R works there); a longer one is first
   * reduced bit by bit. */
  size_t base_lead = 0;
  while (base_lead < base_len && base[base_lead] == 0) ++base_lead;
  if (base_len - base_lead <= 8 * n) {
    for (size_t i = base_lead; i < base_len; ++i) {
      const size_t byte = base_len - 1 - i;
      b[byte / 8] |= (uint64_t)base[i] << (8 * (byte % 8));
    }
  } else {
    for (size_t i = base_lead; i < base_len; ++i) {
      for (int bit = 7; bit >= 0; --bit) limbs_double_mod(b, (base[i] >> bit) & 1u, N, n);
    }
  }
  mont_mul(bM, b, r2, N, n, k, t);

  /* Sliding-window exponentiation over the exponent's bits from the most significant: runs
   * of up to `window` bits that end in a 1 cost one multiplication by an odd power of the
   * base from the table, every bit one squaring. */
  size_t top = exponent_len * 8;
  while (top > 0 && !exponent_bit(exponent, exponent_len, top - 1)) --top;
  const int started = top > 0;
  if (started) {
    const size_t window = top > 671 ? 6 : top > 239 ? 5 : top > 79 ? 4 : top > 23 ? 3 : 1;
    const size_t powers = (size_t)1 << (window - 1);
    memcpy(table, bM, n * sizeof *table);
    if (powers > 1) {
      mont_sqr(acc, bM, N, n, k, t);
      for (size_t p = 1; p < powers; ++p) mont_mul(table + p * n, table + (p - 1) * n, acc, N, n, k, t);
    }
    size_t pos = top; /* bits above pos are done */
    int first = 1;
    while (pos > 0) {
      if (!exponent_bit(exponent, exponent_len, pos - 1)) {
        mont_sqr(acc, acc, N, n, k, t);
        --pos;
        continue;
      }
      /* The window: bits pos-1 down to low, ending in a set bit. */
      size_t low = pos > window ? pos - window : 0;
      while (!exponent_bit(exponent, exponent_len, low)) ++low;
      size_t value = 0;
      for (size_t bit = pos; bit-- > low;) value = (value << 1) | exponent_bit(exponent, exponent_len, bit);
      if (first) {
        memcpy(acc, table + (value >> 1) * n, n * sizeof *acc);
        first = 0;
      } else {
        for (size_t q = low; q < pos; ++q) mont_sqr(acc, acc, N, n, k, t);
        mont_mul(acc, acc, table + (value >> 1) * n, N, n, k, t);
      }
      pos = low;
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
  free(table);
  return status;
}
