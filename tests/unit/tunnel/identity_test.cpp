/*
 * Checks that a device's private keys survive storage, that its ID and signatures follow from
 * them, and that the public half travels as JSON. DeviceIdentity holds the private side and hands
 * out PeerKeys, with which a peer verifies signatures and computes the same ID. The fixed public
 * keys tie the two types together: the private keys restored in one test must yield them, and the
 * ID expected there is the one PeerKeys gives on its own.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "support/hex.h"
#include "tunnel/device_identity.h"
#include "tunnel/peer_keys.h"
#include "tunnel/tunnel_error.h"

namespace {

using platform::Bytes;
using testing_support::fromHex;
using tunnel::DeviceIdentity;
using tunnel::PeerKeys;
using tunnel::TunnelError;

// The public keys of RFC 8032 test 1 and of Alice in RFC 7748; the IDs were computed with
// an independent SHA-256 and Base32.
const Bytes kSigning = fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const Bytes kAgreement = fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

TEST(DeviceIdentity, SerializedFormRestoresTheSameIdentity) {
  const DeviceIdentity fresh;
  const Bytes serialized = fresh.serialized();
  ASSERT_EQ(serialized.size(), 64u);
  const DeviceIdentity restored(serialized);
  EXPECT_EQ(restored.serialized(), serialized);
  EXPECT_EQ(restored.publicKeys(), fresh.publicKeys());
  EXPECT_EQ(restored.deviceID(), fresh.deviceID());
  // Default construction makes new keys, so two identities must not share a stored form.
  EXPECT_NE(DeviceIdentity().serialized(), serialized);
}

TEST(DeviceIdentity, OnlySixtyFourBytesRestore) {
  // The lengths are nothing at all and one byte to either side of the accepted 64.
  for (const std::size_t size : {0, 63, 65}) {
    try {
      DeviceIdentity identity(Bytes(size, 7));
      ADD_FAILURE() << size << " bytes restored";
    } catch (const TunnelError& error) {
      EXPECT_EQ(error, TunnelError::invalidKey());
    }
  }
}

TEST(DeviceIdentity, SerializedLayoutIsSeedThenAgreementKey) {
  // RFC 8032 test 1 seed and RFC 7748 Alice's private key.
  Bytes serialized = fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // The order is part of the stored format: bytes 0 to 31 are the signing seed, 32 to 63 the
  // agreement key. Swapping them would still restore, but as another device.
  platform::append(serialized, fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const DeviceIdentity identity(serialized);
  EXPECT_EQ(identity.publicKeys(), PeerKeys(kSigning, kAgreement));
  EXPECT_EQ(identity.deviceID(), "iixi3vfyv3lltt2akz7p26pjuq");
  const Bytes message = platform::toBytes("zezudazudo-signal-v1:nonce");
  const Bytes signature = identity.sign(message);
  EXPECT_EQ(signature.size(), 64u);
  EXPECT_TRUE(identity.publicKeys().verify(signature, message));
}

TEST(PeerKeys, DeviceIdIsOverSigningThenAgreement) {
  EXPECT_EQ(PeerKeys(kSigning, kAgreement).deviceID(), "iixi3vfyv3lltt2akz7p26pjuq");
  // Swapping the keys must change the ID, so the hash input has a fixed order.
  EXPECT_EQ(PeerKeys(kAgreement, kSigning).deviceID(), "jd36had5zza2fbtbcmy5367jtu");
  for (int i = 0; i < 20; ++i) {
    const auto id = DeviceIdentity().deviceID();
    // 26 Base32 characters carry 130 bits, which fits 16 bytes without padding; a whole SHA-256
    // would need 52.
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << id;
  }
}

TEST(PeerKeys, VerifyNeverThrows) {
  const DeviceIdentity identity;
  const Bytes message = platform::toBytes("payload");
  const Bytes signature = identity.sign(message);
  PeerKeys keys = identity.publicKeys();
  EXPECT_TRUE(keys.verify(signature, message));
  EXPECT_FALSE(keys.verify(signature, platform::toBytes("other")));
  // A signature of 63 bytes is answered with false, like a wrong one, so callers need no try
  // block.
  EXPECT_FALSE(keys.verify(Bytes(signature.begin(), signature.end() - 1), message));
  keys.signing.pop_back();
  EXPECT_FALSE(keys.isWellFormed());
  EXPECT_FALSE(keys.verify(signature, message));
}

TEST(PeerKeys, JsonForm) {
  const PeerKeys keys(kSigning, kAgreement);
  // ordered_json keeps insertion order, which puts "signing" first; plain json would sort
  // "agreement" ahead of it and the dump would differ.
  const nlohmann::ordered_json json = keys;
  EXPECT_EQ(json.dump(), R"({"signing":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",)"
                         R"("agreement":"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="})");
  EXPECT_EQ(json.get<PeerKeys>(), keys);
  EXPECT_EQ(nlohmann::json::parse(json.dump()).get<PeerKeys>(), keys);

  // Lengths are not checked when reading, and other keys are ignored.
  const auto shortKeys = nlohmann::json::parse(R"({"agreement":"AAECAwQFBgcICQoLDA0ODw==",)"
                                               R"("signing":"AAECAwQFBgcICQoLDA0ODw==","extra":1})")
                             .get<PeerKeys>();
  EXPECT_EQ(shortKeys.signing.size(), 16u);
  EXPECT_FALSE(shortKeys.isWellFormed());

  // In turn: a missing key, a number for a string, Base64 cut to three characters, and an array
  // for the object.
  for (const char* bad : {R"({"signing":"AAAA"})", R"({"signing":"AAAA","agreement":7})",
                          R"({"signing":"AAA","agreement":"AAAA"})", R"(["AAAA","AAAA"])"}) {
    EXPECT_THROW(nlohmann::json::parse(bad).get<PeerKeys>(), std::exception) << bad;
  }
}

TEST(PeerKeys, HashAgreesWithEquality) {
  const std::hash<PeerKeys> hash;
  EXPECT_EQ(hash(PeerKeys(kSigning, kAgreement)), hash(PeerKeys(kSigning, kAgreement)));
  // A symmetric mix such as a plain XOR of the two key hashes would fail here.
  EXPECT_NE(hash(PeerKeys(kSigning, kAgreement)), hash(PeerKeys(kAgreement, kSigning)));
}

}  // namespace
