#include <fstream>
#include <iterator>
#include <system_error>

#include "helper/application_identifier.h"
#include "helper/helper_store.h"
#include "platform/atomic_file.h"
#include "platform/desktop/secret_store.h"

namespace helper {
namespace {

platform::SecretAttributes identityAttributes() {
  return {{"service", kApplicationIdentifier}, {"account", HelperStore::kIdentityAccount}};
}

std::string sizeText(std::size_t size) { return std::to_string(size) + (size == 1 ? " byte" : " bytes"); }

}  // namespace

tunnel::DeviceIdentity HelperStore::identity() const { return filesOnly_ ? fileIdentity() : keyringIdentity(); }

tunnel::DeviceIdentity HelperStore::fileIdentity() const {
  const auto path = directory_ / kIdentityFile;
  std::error_code error;
  if (!std::filesystem::exists(path, error) && !error) {
    tunnel::DeviceIdentity made;
    try {
      platform::writeFileAtomically(path, made.serialized(), 0600);
    } catch (const std::system_error& failure) {
      throw IdentityError(std::string("The device key cannot be kept: ") + failure.what());
    }
    return made;
  }
  // A key that is there but unusable stays: a new one would give this computer a new device
  // ID, which every paired controller would refuse.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IdentityError("The device key in " + path.string() + " cannot be read");
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (bytes.size() != tunnel::DeviceIdentity::kSerializedSize) {
    throw IdentityError("The device key in " + path.string() + " holds " + sizeText(bytes.size()) + ", not 64");
  }
  return tunnel::DeviceIdentity(platform::view(bytes));
}

tunnel::DeviceIdentity HelperStore::keyringIdentity() const {
  const auto attributes = identityAttributes();
  // Searched before anything is stored: storing over an item with the same attributes
  // replaces it, and a key that exists but cannot be used must stay for the user to mend.
  const auto found = platform::findSecret(attributes);
  if (found) {
    if (!found->secret) throw IdentityError("The device key in the keyring is locked");
    if (found->secret->size() != tunnel::DeviceIdentity::kSerializedSize) {
      throw IdentityError("The device key in the keyring holds " + sizeText(found->secret->size()) + ", not 64");
    }
    return tunnel::DeviceIdentity(*found->secret);
  }
  tunnel::DeviceIdentity made;
  platform::storeSecret(kIdentityLabel, attributes, made.serialized());
  return made;
}

}  // namespace helper
