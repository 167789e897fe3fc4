/*
 * Encrypts data block by block: the key is expanded once per call into eleven 16-byte round keys,
 * then each block passes through ten rounds in a local copy of the state. The S-box is computed at
 * compile time and serves both the key expansion and the rounds. Blocks share only the schedule,
 * so equal input blocks give equal output blocks.
 */
#include "rfb/crypto/aes128.h"

#include <array>
#include <cstdint>

#include "rfb/precondition.h"

namespace rfb::AES128 {
namespace {

using Block = std::array<std::uint8_t, 16>;
using Schedule = std::array<std::uint8_t, 176>;

// Doubles x in GF(2^8). The cast drops the bit shifted out and 0x1B folds it back in, so 0x80
// becomes 0x1B.
constexpr std::uint8_t xtime(std::uint8_t x) { return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

constexpr std::uint8_t rotl8(std::uint8_t x, int shift) {
  return static_cast<std::uint8_t>((x << shift) | (x >> (8 - shift)));
}

// The S-box of FIPS 197 section 5.1.1: the multiplicative inverse in GF(2^8), then the
// affine transformation. Derived rather than typed in, so that no entry can be mistyped:
// p walks the powers of the generator 3 while q walks those of its inverse.
constexpr std::array<std::uint8_t, 256> makeSBox() {
  std::array<std::uint8_t, 256> box{};
  std::uint8_t p = 1;
  std::uint8_t q = 1;
  do {
    p = static_cast<std::uint8_t>(p ^ xtime(p));
    // These three steps and the 0x09 correction divide q by 3, keeping p times q equal to 1. On
    // the first pass p becomes 3 and q goes 3, 15, 255, then 0xF6, which gives box[3] = 0x7B.
    q = static_cast<std::uint8_t>(q ^ (q << 1));
    q = static_cast<std::uint8_t>(q ^ (q << 2));
    q = static_cast<std::uint8_t>(q ^ (q << 4));
    if (q & 0x80) q ^= 0x09;
    box[p] = static_cast<std::uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
  } while (p != 1);
  // Zero has no inverse and p never reaches it, so its entry is just the affine constant.
  box[0] = 0x63;
  return box;
}

constexpr auto kSBox = makeSBox();
static_assert(kSBox[0x00] == 0x63 && kSBox[0x01] == 0x7C && kSBox[0x53] == 0xED && kSBox[0xFF] == 0x16);

constexpr std::array<std::uint8_t, 10> kRoundConstants{0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};

// 44 words of key schedule (FIPS 197 section 5.2).
Schedule expand(platform::ByteView key) {
  Schedule w{};
  for (int i = 0; i < 16; ++i) w[static_cast<std::size_t>(i)] = key[static_cast<std::size_t>(i)];
  for (std::size_t word = 4; word < 44; ++word) {
    std::array<std::uint8_t, 4> temp{w[4 * word - 4], w[4 * word - 3], w[4 * word - 2], w[4 * word - 1]};
    // The first word of each round key is rotated by one byte, substituted and mixed with a round
    // constant: word 4 uses constant 0, word 40 uses constant 9.
    if (word % 4 == 0) {
      temp = {static_cast<std::uint8_t>(kSBox[temp[1]] ^ kRoundConstants[word / 4 - 1]), kSBox[temp[2]], kSBox[temp[3]],
              kSBox[temp[0]]};
    }
    for (std::size_t b = 0; b < 4; ++b) w[4 * word + b] = static_cast<std::uint8_t>(w[4 * word - 16 + b] ^ temp[b]);
  }
  return w;
}

// Byte i of the state is row i mod 4 of column i / 4; row r moves left by r columns.
void shiftRows(Block& s) {
  // A separate block is needed because a source byte may already be overwritten: column 3 of row 1
  // takes s[1], from column 0.
  Block out;
  for (std::size_t column = 0; column < 4; ++column) {
    for (std::size_t row = 0; row < 4; ++row) out[4 * column + row] = s[4 * ((column + row) % 4) + row];
  }
  s = out;
}

void mixColumns(Block& s) {
  for (std::size_t column = 0; column < 4; ++column) {
    std::uint8_t* c = &s[4 * column];
    // The old column is saved first, since all four outputs need all four inputs. Tripling is
    // written as xtime(a) ^ a.
    const std::uint8_t a0 = c[0], a1 = c[1], a2 = c[2], a3 = c[3];
    c[0] = static_cast<std::uint8_t>(xtime(a0) ^ xtime(a1) ^ a1 ^ a2 ^ a3);
    c[1] = static_cast<std::uint8_t>(a0 ^ xtime(a1) ^ xtime(a2) ^ a2 ^ a3);
    c[2] = static_cast<std::uint8_t>(a0 ^ a1 ^ xtime(a2) ^ xtime(a3) ^ a3);
    c[3] = static_cast<std::uint8_t>(xtime(a0) ^ a0 ^ a1 ^ a2 ^ xtime(a3));
  }
}

void subBytes(Block& s) {
  for (auto& b : s) b = kSBox[b];
}

void addRoundKey(Block& s, const Schedule& w, std::size_t round) {
  for (std::size_t i = 0; i < 16; ++i) s[i] ^= w[16 * round + i];
}

}  // namespace

platform::Bytes ecbEncrypt(platform::ByteView key, platform::ByteView data) {
  // Checked before expand, which reads key bytes 0 to 15 without looking at the size.
  require(key.size() == 16, "AES-128 key is not 16 bytes");
  require(data.size() % 16 == 0, "AES data is not a multiple of 16 bytes");
  const Schedule w = expand(key);
  platform::Bytes out(data.size());
  for (std::size_t at = 0; at < data.size(); at += 16) {
    Block s;
    for (std::size_t i = 0; i < 16; ++i) s[i] = data[at + i];
    addRoundKey(s, w, 0);
    for (std::size_t round = 1; round <= 9; ++round) {
      subBytes(s);
      shiftRows(s);
      mixColumns(s);
      addRoundKey(s, w, round);
    }
    // The last round has no mixColumns, so it stands outside the loop; it uses schedule bytes 160
    // to 175.
    subBytes(s);
    shiftRows(s);
    addRoundKey(s, w, 10);
    for (std::size_t i = 0; i < 16; ++i) out[at + i] = s[i];
  }
  return out;
}

}  // namespace rfb::AES128
