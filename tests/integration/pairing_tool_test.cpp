// What the pairing tool writes, checked by tools written by others: openssl verifies the
// message signatures and Python's urllib reads the pairing links.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base64.h"
#include "support/child_process.h"
#include "support/program_paths.h"
#include "tunnel/device_identity.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;

// `exitCode` is -1 when the child did not exit by itself, for example when a signal ended it;
// `output` is the run's whole log.
struct Outcome {
  int exitCode;
  std::string output;
};

// Each test works in a temporary directory of its own, which holds the tool's files and the log of
// each run, and which goes with everything in it at the end.
class PairingTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer; the length stays the
    // same and `pattern` then holds the real path.
    std::string pattern = (fs::temp_directory_path() / "pairing-tool-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string tool() { return testing_support::besideThisProgram(ZEZ_PAIRING_TOOL); }

  static void needProgram(const char* name) {
    if (!testing_support::haveProgram(name)) GTEST_SKIP() << name << " is not installed; this check needs it";
  }

  // Starts the program directly, with no shell in between, so each argument arrives byte for byte.
  // The counter gives each run a log of its own: run-1.log, then run-2.log.
  Outcome run(std::vector<std::string> argv) {
    const std::string log = (dir_ / ("run-" + std::to_string(++runs_) + ".log")).string();
    ChildProcess child(std::move(argv), log);
    const int status = child.wait(std::chrono::seconds(30));
    // A normal exit gives 0 to 255, so -1 cannot be mistaken for a code the program chose.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(log)};
  }

  // Runs a shell script with $TOOL and $DIR set.
  Outcome shell(const std::string& script) {
    // Both paths stand in single quotes, so neither may contain one. The exit code is that of the
    // script's last command, and for a pipeline that of its last stage.
    return run({"sh", "-c", "TOOL='" + tool() + "'; DIR='" + dir_.string() + "'; " + script});
  }

  // Reads in binary, so that signed bytes can be compared exactly; a file that cannot be opened
  // reads as empty text.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  int runs_ = 0;
};

TEST_F(PairingTool, MessageSignaturesVerifyWithOpenSSLOverTheLabelAndPayload) {
  needProgram("openssl");
  const tunnel::DeviceIdentity identity;
  {
    // The block closes the stream, and so flushes it, before the tool opens the file.
    std::ofstream file(dir_ / "identity", std::ios::binary);
    const auto serialized = identity.serialized();
    file.write(reinterpret_cast<const char*>(serialized.data()), static_cast<std::streamsize>(serialized.size()));
  }
  const Outcome signing = shell(
      "\"$TOOL\" sign-message --out \"$DIR\" --identity \"$DIR/identity\" --kind pair --keys "
      "--name 'Ann \"é\" & co' --token AAECAwQFBgcICQoLDA0ODw");
  ASSERT_EQ(signing.exitCode, 0) << signing.output;

  const auto verify = [&](const std::string& label) {
    // Rebuilds the signed bytes as the label directly followed by the payload file; printf '%s'
    // adds no newline, which would make the signature fail. openssl runs only if that file was
    // written, and -rawin hands it the message itself, not a digest.
    return shell("{ printf '%s' '" + label + "'; cat \"$DIR/payload.json\"; } > \"$DIR/signed.bin\" && "
                 "openssl pkeyutl -verify -pubin -inkey \"$DIR/pub.pem\" -rawin -in \"$DIR/signed.bin\" "
                 "-sigfile \"$DIR/signature.bin\"");
  };
  const Outcome good = verify("zezudazudo-message-v1:");
  EXPECT_EQ(good.exitCode, 0) << good.output;
  EXPECT_NE(good.output.find("Signature Verified Successfully"), std::string::npos) << good.output;
  // The same payload and signature must fail under any other label, so a signature made for one
  // purpose or version does not pass for another.
  for (const std::string other : {"", "zezudazudo-signal-v1:", "zezudazudo-message-v2:"}) {
    const Outcome bad = verify(other);
    EXPECT_NE(bad.exitCode, 0) << "label '" << other << "': " << bad.output;
    // openssl also exits non-zero when it cannot read a file, so the text is needed to show that
    // the signature itself was refused.
    EXPECT_NE(bad.output.find("Signature Verification Failure"), std::string::npos) << bad.output;
  }

  // The PEM key is the identity's, and the signed bytes are the message the body carries.
  const Outcome key = shell("openssl pkey -pubin -in \"$DIR/pub.pem\" -outform DER | tail -c 32 | base64");
  // The DER form ends with the raw 32-byte key. That makes 44 base64 characters, short enough for
  // base64 to print on one line, hence the single newline.
  EXPECT_EQ(key.output, platform::base64Encode(identity.publicKeys().signing) + "\n");
  const auto body = nlohmann::json::parse(read(dir_ / "body.json"));
  // Compared as bytes, not as parsed JSON: the signature covers the exact bytes, and equal JSON
  // may be spelled differently.
  EXPECT_EQ(platform::base64URLDecode(body.at("payload").get<std::string>()),
            platform::toBytes(read(dir_ / "payload.json")));
  const auto message = nlohmann::json::parse(read(dir_ / "payload.json"));
  EXPECT_EQ(message.at("from"), identity.deviceID());
  EXPECT_EQ(message.at("name"), "Ann \"é\" & co");
  EXPECT_EQ(message.at("keys").at("signing"), platform::base64Encode(identity.publicKeys().signing));
}

// Prints the parts of the link on stdin and its query items as Python reads them.
constexpr const char* kPythonReader =
    "import json, sys, urllib.parse as u\n"
    "parts = u.urlsplit(sys.stdin.read().strip())\n"
    "print(json.dumps({'scheme': parts.scheme, 'host': parts.netloc, 'path': parts.path,\n"
    "                  'fragment': parts.fragment,\n"
    "                  'items': u.parse_qsl(parts.query, keep_blank_values=True, strict_parsing=True)}))\n";

TEST_F(PairingTool, LinksReadWithPythonGiveExactlyTheFieldsGiven) {
  needProgram("python3");
  // The repeated bytes give text with the characters in which base64url differs from base64: 0xFB
  // becomes "-_v7…", 0x3F "Pz8_…" and 0xFE "_v7-…".
  const std::string s = platform::base64URLEncode(platform::Bytes(32, 0xFB));
  const std::string a = platform::base64URLEncode(platform::Bytes(32, 0x3F));
  const std::string t = platform::base64URLEncode(platform::Bytes(16, 0xFE));
  // Names and URLs hold characters that mean something in a query. A bare & would split an item, a
  // bare + would read back as a space, and the URL's own %41 must be written %2541 or it would
  // come back as "A".
  const std::pair<std::string, std::string> cases[] = {
      {"Ann & Bob+1 =?#\u00e9", "ws://127.0.0.1:9/zezudazudo/signal?x=1&y=2"},
      {"100% sure; a,b /:@ ~", "wss://signal.example/zezudazudo/signal"},
      {"  spaces  and\ttabs ", "wss://[::1]:443/p?q=a+b#frag"},
      {"Zo\u00eb \u9ea6\u91d1\u5854 \U0001F600", "ws://h/"},
      {"", "ws://h/%41"},
  };
  for (const auto& [name, url] : cases) {
    fs::remove(dir_ / "link.txt");
    const Outcome made = run({tool(), "make-link", "--url", url, "--name", name, "--platform", "windows", "--signing",
                              s, "--agreement", a, "--token", t});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    // The temporary stream is closed at the end of this statement, so the link is complete on disk
    // before the shell reads it.
    std::ofstream(dir_ / "link.txt") << made.output;
    // The quoted 'EOF' keeps the shell from expanding anything in the Python source; the link
    // comes in on stdin and is never parsed by the shell.
    const Outcome parsed = shell("python3 -c \"$(cat <<'EOF'\n" + std::string(kPythonReader) + "EOF\n)\" < \"$DIR/link.txt\"");
    // With strict_parsing a malformed query item raises an error in Python, which ends up here as
    // a non-zero exit.
    ASSERT_EQ(parsed.exitCode, 0) << parsed.output;
    const auto fields = nlohmann::json::parse(parsed.output);
    EXPECT_EQ(fields.at("scheme"), "zezudazudo");
    EXPECT_EQ(fields.at("host"), "pair");
    EXPECT_EQ(fields.at("path"), "");
    EXPECT_EQ(fields.at("fragment"), "");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"v", "1"}, {"s", s}, {"a", a}, {"t", t}, {"u", url}, {"n", name}, {"p", "windows"}};
    // Pairs become two-element arrays, as Python's tuples do, so this checks the order too and
    // leaves no room for extra or repeated items.
    EXPECT_EQ(fields.at("items"), nlohmann::json(expected)) << made.output;
  }
}

TEST_F(PairingTool, LinksWrittenByPythonRead) {
  needProgram("python3");
  // The opposite direction: Python encodes and the tool decodes. quote_via=u.quote writes a space
  // as %20, where urlencode's default would write +.
  const std::string script =
      "import urllib.parse as u\n"
      "items = [('v', '1'), ('s', '" + platform::base64URLEncode(platform::Bytes(32, 1)) + "'), ('a', '" +
      platform::base64URLEncode(platform::Bytes(32, 2)) + "'), ('t', '" +
      platform::base64URLEncode(platform::Bytes(16, 3)) +
      "'), ('u', 'wss://h/p?a=1&b=2'), ('n', 'A & B+C =?# \u00e9'), ('p', 'mac')]\n"
      "print('zezudazudo://pair?' + u.urlencode(items, quote_via=u.quote))\n";
  const Outcome made = shell("python3 -c \"$(cat <<'EOF'\n" + script + "EOF\n)\" > \"$DIR/link.txt\"");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const Outcome read = shell("\"$TOOL\" read-link \"$(cat \"$DIR/link.txt\")\"");
  ASSERT_EQ(read.exitCode, 0) << read.output;
  const auto invitation = nlohmann::json::parse(read.output);
  EXPECT_EQ(invitation.at("name"), "A & B+C =?# \u00e9");
  EXPECT_EQ(invitation.at("signalingURL"), "wss://h/p?a=1&b=2");
  EXPECT_EQ(invitation.at("token"), platform::base64URLEncode(platform::Bytes(16, 3)));

  // A refusal must be the tool's own exit 1 with its message; a crash would give -1.
  const Outcome refused = run({tool(), "read-link", "zezudazudo://pair?v=2"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.output.find("not a pairing link"), std::string::npos) << refused.output;
}

}  // namespace
