#pragma once

// Secrets in the desktop's Secret Service (GNOME Keyring, KWallet and others), through
// libsecret. Items are found by their attributes alone, whichever program made them; a
// locked collection is unlocked through the service's own prompt. Calls block until the
// service answers, for at most 5 s a call, or 60 s where the service may prompt the user;
// past that they fail with a SecretStoreError that says so.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/bytes.h"

namespace platform {

// The service cannot be reached, refused a request, or its prompt was dismissed. The text
// says which and carries the service's own reason.
class SecretStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using SecretAttributes = std::map<std::string, std::string>;

struct FoundSecret {
  // The secret of the first item found; none when that item stayed locked.
  std::optional<Bytes> secret;
};

// The first item whose attributes include all of `attributes`, in any collection; none
// when there is no such item. Throws SecretStoreError.
std::optional<FoundSecret> findSecret(const SecretAttributes& attributes);

// Makes a new item in the default collection (an item with the same attributes there is
// replaced by the service). Throws SecretStoreError.
void storeSecret(const std::string& label, const SecretAttributes& attributes, ByteView secret);

}  // namespace platform
