// pairing-tool: writes and reads pairing links and signs tunnel messages, so that tools
// written by others (openssl, Python's urllib) can check what this code base puts on the
// wire.
//
//   pairing-tool make-link --url URL [--name NAME] [--platform P]
//                          [--signing B64URL] [--agreement B64URL] [--token B64URL]
//       prints the link; keys and token not given are fresh random ones.
//   pairing-tool read-link TEXT
//       prints the invitation as JSON (binary fields base64url), or fails.
//   pairing-tool sign-message --out DIR [--identity FILE] [--kind K] [--to ID] [--name N]
//                             [--platform P] [--reason R] [--service S] [--token T] [--keys]
//       signs a message with the 64-byte identity in FILE (or a fresh one) and writes
//       DIR/payload.json (the signed JSON bytes), DIR/signature.bin (64 raw bytes),
//       DIR/body.json (the signed body) and DIR/pub.pem (the signing public key).

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/clocks.h"
#include "platform/random.h"
#include "platform/uuid.h"
#include "tunnel/device_identity.h"
#include "tunnel/signaling/pairing_invitation.h"
#include "tunnel/signaling/tunnel_message.h"

namespace {

using platform::Bytes;

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "--name value" pairs; a flag listed in `switches` takes no value.
std::map<std::string, std::string> options(const std::vector<std::string>& args, const std::vector<std::string>& known,
                                           const std::vector<std::string>& switches = {}) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (std::find(switches.begin(), switches.end(), arg) != switches.end()) {
      out[arg] = "";
      continue;
    }
    if (std::find(known.begin(), known.end(), arg) == known.end()) throw UsageError("unknown option " + arg);
    if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
    out[arg] = args[++i];
  }
  return out;
}

Bytes bytesOption(const std::map<std::string, std::string>& opts, const std::string& name, std::size_t freshSize) {
  const auto found = opts.find(name);
  if (found == opts.end()) return platform::randomBytes(freshSize);
  auto bytes = platform::base64URLDecode(found->second);
  if (!bytes) throw UsageError(name + " is not base64url");
  return *bytes;
}

std::string valueOr(const std::map<std::string, std::string>& opts, const std::string& name, std::string fallback) {
  const auto found = opts.find(name);
  return found == opts.end() ? fallback : found->second;
}

std::optional<std::string> optionalValue(const std::map<std::string, std::string>& opts, const std::string& name) {
  const auto found = opts.find(name);
  if (found == opts.end()) return std::nullopt;
  return found->second;
}

int makeLink(const std::vector<std::string>& args) {
  const auto opts = options(args, {"--url", "--name", "--platform", "--signing", "--agreement", "--token"});
  const auto urlText = optionalValue(opts, "--url");
  if (!urlText) throw UsageError("make-link needs --url");
  const auto url = platform::Url::parse(*urlText);
  if (!url) throw UsageError("--url is not a URL");
  const tunnel::DeviceIdentity fresh;
  const auto signing = opts.count("--signing") ? bytesOption(opts, "--signing", 0) : fresh.publicKeys().signing;
  const auto agreement = opts.count("--agreement") ? bytesOption(opts, "--agreement", 0) : fresh.publicKeys().agreement;
  const tunnel::PairingInvitation invitation(tunnel::PeerKeys(signing, agreement),
                                             bytesOption(opts, "--token", tunnel::PairingInvitation::kTokenSize), *url,
                                             valueOr(opts, "--name", ""), valueOr(opts, "--platform", "mac"));
  std::cout << invitation.link().text() << "\n";
  return 0;
}

int readLink(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError("read-link takes one text");
  const auto invitation = tunnel::PairingInvitation::fromText(args[0]);
  if (!invitation) {
    std::cerr << "pairing-tool: not a pairing link\n";
    return 1;
  }
  nlohmann::ordered_json out;
  out["deviceID"] = invitation->deviceID();
  out["signing"] = platform::base64URLEncode(invitation->keys.signing);
  out["agreement"] = platform::base64URLEncode(invitation->keys.agreement);
  out["token"] = platform::base64URLEncode(invitation->token);
  out["signalingURL"] = invitation->signalingURL.text();
  out["name"] = invitation->name;
  out["platform"] = invitation->platform;
  std::cout << out.dump() << "\n";
  return 0;
}

tunnel::DeviceIdentity identityFrom(const std::optional<std::string>& path) {
  if (!path) return tunnel::DeviceIdentity();
  std::ifstream in(*path, std::ios::binary);
  if (!in) throw UsageError("cannot read " + *path);
  const Bytes serialized((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return tunnel::DeviceIdentity(serialized);
}

void writeFile(const std::string& path, platform::ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void writePublicKeyPEM(const std::string& path, platform::ByteView key) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) throw std::runtime_error("not an Ed25519 public key");
  const std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file || PEM_write_PUBKEY(file.get(), pkey.get()) != 1) throw std::runtime_error("cannot write " + path);
}

int signMessage(const std::vector<std::string>& args) {
  const auto opts = options(args,
                            {"--out", "--identity", "--kind", "--to", "--name", "--platform", "--reason", "--service",
                             "--token"},
                            {"--keys"});
  const auto out = optionalValue(opts, "--out");
  if (!out) throw UsageError("sign-message needs --out");
  const auto identity = identityFrom(optionalValue(opts, "--identity"));
  const auto kind = tunnel::messageKind(valueOr(opts, "--kind", "pair"));
  if (!kind) throw UsageError("--kind is not one of pair, paired, offer, waiting, answer, refused");

  tunnel::TunnelMessage message;
  message.kind = *kind;
  message.from = identity.deviceID();
  message.to = valueOr(opts, "--to", tunnel::DeviceIdentity().deviceID());
  message.time = platform::wallTime();
  message.id = platform::randomUUID();
  message.token = optionalValue(opts, "--token");
  if (opts.count("--keys")) message.keys = identity.publicKeys();
  message.name = optionalValue(opts, "--name");
  message.platform = optionalValue(opts, "--platform");
  message.reason = optionalValue(opts, "--reason");
  message.service = optionalValue(opts, "--service");

  const auto body = message.signedBy(identity);
  writeFile(*out + "/payload.json", *platform::base64URLDecode(body.payload));
  writeFile(*out + "/signature.bin", *platform::base64URLDecode(body.signature));
  writeFile(*out + "/body.json", platform::view(nlohmann::json(body).dump() + "\n"));
  writePublicKeyPEM(*out + "/pub.pem", identity.publicKeys().signing);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) throw UsageError("usage: pairing-tool make-link|read-link|sign-message ...");
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "make-link") return makeLink(rest);
    if (args[0] == "read-link") return readLink(rest);
    if (args[0] == "sign-message") return signMessage(rest);
    throw UsageError("unknown command " + args[0]);
  } catch (const UsageError& error) {
    std::cerr << "pairing-tool: " << error.what() << "\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "pairing-tool: " << error.what() << "\n";
    return 1;
  }
}
