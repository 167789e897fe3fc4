/*
 * Runs openssl three times: for a self-signed authority, for a server key with its signing
 * request, and for the authority's signature on that request. Later steps read files that earlier
 * ones wrote into the directory, so the order is fixed, and a step that fails throws before the
 * next one starts.
 */
#include "support/test_certificates.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace testing_support {
namespace {

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("openssl failed: " + command);
  }
}

std::string shellQuoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace

TestCertificates makeTestCertificates(const TempDir& dir) {
  TestCertificates out{dir.file("authority.pem"), dir.file("server.pem"), dir.file("server.key")};
  const std::string authorityKey = dir.file("authority.key");
  const std::string request = dir.file("server.csr");
  // With -nodes the keys are written unencrypted, so openssl asks for no passphrase.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509" + ec + " -keyout " + shellQuoted(authorityKey) + " -out " + shellQuoted(out.authority) +
      " -days 2 -subj '/CN=Zezudazudo Test Authority'"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  run("openssl req" + ec + " -keyout " + shellQuoted(out.serverKey) + " -out " + shellQuoted(request) + " -subj /CN=localhost");
  const std::string extensions = dir.file("server.ext");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(extensions) << "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
  run("openssl x509 -req -in " + shellQuoted(request) + " -CA " + shellQuoted(out.authority) + " -CAkey " +
      shellQuoted(authorityKey) + " -CAcreateserial -days 2 -out " + shellQuoted(out.serverChain) + " -extfile " +
      shellQuoted(extensions));
  return out;
}

}  // namespace testing_support
