#include <system_error>

#include "helper/application_identifier.h"
#include "helper/helper_store.h"
#include "platform/atomic_file.h"
#include "platform/desktop/secret_store.h"
#include "platform/small_file.h"

namespace helper {
namespace {

platform::SecretAttributes identityAttributes() {
  return {{"service", kApplicationIdentifier}, {"account", HelperStore::kIdentityAccount}};
}

std::string sizeText(std::size_t size) { return std::to_string(size) + (size == 1 ? " byte" : " bytes"); }

}  // namespace

tunnel::DeviceIdentity HelperStore::identity() const { return filesOnly_ ? fileIdentity() : keyringIdentity(); }

tunnel::DeviceIdentity HelperStore::fileIdentity() const {
  if (folderProblem_) throw IdentityError(*folderProblem_);
  const auto path = directory_ / kIdentityFile;
  const auto file = platform::readSmallFile(path, tunnel::DeviceIdentity::kSerializedSize);
  if (file.kind == platform::SmallFile::Case::missing) {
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
  if (file.kind == platform::SmallFile::Case::refused) {
    throw IdentityError("The device key in " + path.string() + " " + file.reason);
  }
  if (file.contents.size() != tunnel::DeviceIdentity::kSerializedSize) {
    throw IdentityError("The device key in " + path.string() + " holds " + sizeText(file.contents.size()) + ", not 64");
  }
  return tunnel::DeviceIdentity(platform::view(file.contents));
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
