#pragma once

// A certificate authority and a server certificate signed by it, made with the openssl
// command line for one test: the server's names are "localhost" and 127.0.0.1.

#include <string>

#include "support/temp_dir.h"

namespace testing_support {

struct TestCertificates {
  std::string authority;    // PEM certificate of the authority
  std::string serverChain;  // PEM certificate of the server
  std::string serverKey;    // PEM private key of the server
};

// Writes the files into `dir`; throws std::runtime_error when openssl fails.
TestCertificates makeTestCertificates(const TempDir& dir);

}  // namespace testing_support
