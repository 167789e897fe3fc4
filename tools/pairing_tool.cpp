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

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_line/command_line.h"
#include "platform/base64.h"
#include "platform/clocks.h"
#include "platform/random.h"
#include "platform/uuid.h"
#include "tunnel/device_identity.h"
#include "tunnel/signaling/pairing_invitation.h"
#include "tunnel/signaling/tunnel_message.h"

namespace {

using platform::Bytes;

// Marks a wrong argument, for which main() returns 2 instead of 1. As it derives from
// runtime_error, its handler must stay ahead of the one for std::exception.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MakeLinkOptions {
  std::string url;
  std::string name;
  std::string platform = "mac";
  // Optional, so that an option left out, which gets a fresh value, differs from one given as an
  // empty string.
  std::optional<std::string> signing;
  std::optional<std::string> agreement;
  std::optional<std::string> token;
};

struct SignMessageOptions {
  std::string out;
  std::optional<std::string> identity;
  std::string kind = "pair";
  std::optional<std::string> to;
  std::optional<std::string> name;
  std::optional<std::string> platform;
  std::optional<std::string> reason;
  std::optional<std::string> service;
  std::optional<std::string> token;
  bool keys = false;
};

// The bytes of a base64url option, or `freshSize` random ones when it was not given.
Bytes bytesOption(const std::optional<std::string>& text, const std::string& name, std::size_t freshSize) {
  // The size matters only here; the length of a given value is not compared with it.
  if (!text) return platform::randomBytes(freshSize);
  auto bytes = platform::base64URLDecode(*text);
  if (!bytes) throw UsageError(name + " is not base64url");
  return *bytes;
}

int makeLink(const MakeLinkOptions& options) {
  // The result is dereferenced below without a test. That holds because --url is required and its
  // validator has already run the same parse on the same text; a new caller must check the URL
  // first.
  const auto url = platform::Url::parse(options.url);
  // One identity supplies whichever keys were not given, so when both are left out they belong to
  // the same device. Only its public keys are used; the private ones are neither printed nor
  // stored.
  const tunnel::DeviceIdentity fresh;
  // The 0 is never used as a size, since bytesOption() is called only when the option is present.
  const auto signing = options.signing ? bytesOption(options.signing, "--signing", 0) : fresh.publicKeys().signing;
  const auto agreement =
      options.agreement ? bytesOption(options.agreement, "--agreement", 0) : fresh.publicKeys().agreement;
  const tunnel::PairingInvitation invitation(tunnel::PeerKeys(signing, agreement),
                                             bytesOption(options.token, "--token", tunnel::PairingInvitation::kTokenSize),
                                             *url, options.name, options.platform);
  std::cout << invitation.link().text() << "\n";
  return 0;
}

int readLink(const std::string& text) {
  const auto invitation = tunnel::PairingInvitation::fromText(text);
  // Text that does not parse is an expected answer of this command, so it returns 1 directly and
  // leaves standard output empty for scripts.
  if (!invitation) {
    std::cerr << "pairing-tool: not a pairing link\n";
    return 1;
  }
  // The ordered type prints the fields in the order they are set here; the plain json type would
  // sort them by name.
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
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration. These iterators take raw characters, so bytes that look like white space are
  // kept.
  const Bytes serialized((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return tunnel::DeviceIdentity(serialized);
}

void writeFile(const std::string& path, platform::ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state and the write then does nothing, so this one
  // test reports both. The folder has to exist already, as ofstream does not create it.
  if (!out) throw std::runtime_error("cannot write " + path);
}

void writePublicKeyPEM(const std::string& path, platform::ByteView key) {
  // OpenSSL returns null when the key does not have Ed25519's length of 32 bytes, and the
  // pointer's deleter frees the key on each way out, the throws included.
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) throw std::runtime_error("not an Ed25519 public key");
  // unique_ptr does not call its deleter on null, so a failed fopen never reaches fclose.
  const std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file || PEM_write_PUBKEY(file.get(), pkey.get()) != 1) throw std::runtime_error("cannot write " + path);
}

int signMessage(const SignMessageOptions& options) {
  const auto identity = identityFrom(options.identity);
  const auto kind = tunnel::messageKind(options.kind);
  // The kind is checked before any file is written, so a misspelt one leaves the folder untouched.
  if (!kind) throw UsageError("--kind is not one of pair, paired, offer, waiting, answer, refused");

  tunnel::TunnelMessage message;
  message.kind = *kind;
  // Taken from the signing identity itself, so the sender named in the message matches the key in
  // pub.pem.
  message.from = identity.deviceID();
  // Without --to, a throwaway identity provides a well-formed receiver ID that belongs to no real
  // device.
  message.to = options.to ? *options.to : tunnel::DeviceIdentity().deviceID();
  message.time = platform::wallTime();
  message.id = platform::randomUUID();
  // The token goes in as the text given, without decoding; in make-link the same option is decoded
  // to bytes.
  message.token = options.token;
  if (options.keys) message.keys = identity.publicKeys();
  message.name = options.name;
  message.platform = options.platform;
  message.reason = options.reason;
  message.service = options.service;

  // Signing comes after all fields are set, because the payload is fixed here; a field changed
  // later would not reach the files.
  const auto body = message.signedBy(identity);
  // The body holds payload and signature as base64url text. They are decoded so that another tool
  // can verify the raw signature over exactly the bytes that were signed.
  writeFile(options.out + "/payload.json", *platform::base64URLDecode(body.payload));
  writeFile(options.out + "/signature.bin", *platform::base64URLDecode(body.signature));
  // The view points into a temporary string, which lives until the end of this statement and so
  // outlasts the write.
  writeFile(options.out + "/body.json", platform::view(nlohmann::json(body).dump() + "\n"));
  writePublicKeyPEM(options.out + "/pub.pem", identity.publicKeys().signing);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes and reads pairing links and signs tunnel messages, for checks by other tools.",
               "pairing-tool"};
  command_line::addVersion(app, "pairing-tool");
  // Exactly one subcommand must be given, which is why main() can fall through to signMessage()
  // without testing for it.
  app.require_subcommand(1);

  // CLI11 keeps references to these fields and fills them during the parse, so each options object
  // must stay in scope until then.
  MakeLinkOptions link;
  auto* makeCommand = app.add_subcommand("make-link", "prints a pairing link; keys and token not given are fresh");
  makeCommand->add_option("--url", link.url, "the signaling server")->required()->check(command_line::url());
  makeCommand->add_option("--name", link.name, "the computer's name");
  makeCommand->add_option("--platform", link.platform, "the computer's platform")->capture_default_str();
  makeCommand->add_option("--signing", link.signing, "the signing public key, base64url");
  makeCommand->add_option("--agreement", link.agreement, "the agreement public key, base64url");
  makeCommand->add_option("--token", link.token, "the invitation's token, base64url");

  std::string linkText;
  auto* readCommand = app.add_subcommand("read-link", "prints the invitation of a link as JSON, or fails");
  readCommand->add_option("text", linkText, "the link")->required();

  SignMessageOptions signing;
  auto* signCommand = app.add_subcommand("sign-message", "signs a message and writes its parts to a folder");
  signCommand->add_option("--out", signing.out, "the folder to write to")->required();
  signCommand->add_option("--identity", signing.identity, "a file with the 64-byte identity; else a fresh one");
  signCommand->add_option("--kind", signing.kind, "pair, paired, offer, waiting, answer or refused")
      ->capture_default_str();
  signCommand->add_option("--to", signing.to, "the receiver's device ID; else a fresh one");
  signCommand->add_option("--name", signing.name, "the message's name");
  signCommand->add_option("--platform", signing.platform, "the message's platform");
  signCommand->add_option("--reason", signing.reason, "the message's reason");
  signCommand->add_option("--service", signing.service, "the message's service");
  signCommand->add_option("--token", signing.token, "the message's token");
  signCommand->add_flag("--keys", signing.keys, "adds the identity's public keys");

  if (const auto status = command_line::parse(app, argc, argv)) return *status;
  try {
    // A subcommand converts to true when it was named on the command line.
    if (*makeCommand) return makeLink(link);
    if (*readCommand) return readLink(linkText);
    return signMessage(signing);
  } catch (const UsageError& error) {
    std::cerr << "pairing-tool: " << error.what() << "\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "pairing-tool: " << error.what() << "\n";
    return 1;
  }
}
