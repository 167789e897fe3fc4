#include "helper/helper_environment.h"
#include "helper/helper_model.h"
#include "helper/helper_model_poster.h"
#include "helper/model_texts.h"
#include "platform/atomic_file.h"

namespace helper {

void HelperModel::newInvitation() {
  if (!host_) return;
  lastPaired_.reset();
  resetPairingCode();
  const auto invitation = host_->newInvitation(kInvitationLifetime);
  invitation_ = invitation;
  invitationExpires_ = now() + kInvitationLifetime;
  preparingPairingCode_ = true;
  // Taken before the request: time spent waiting for the server shortens the display.
  const double deadline = now() + kCodeDisplayTime;
  const std::uint64_t request = ++pairingCodeRequest_;
  emit changed();
  host_->publishPairingCode(invitation, [poster = poster_, request, invitation, deadline](
                                            std::optional<tunnel::PairingCode> code) {
    poster->post([request, invitation, deadline, code](HelperModel& model) {
      // A reset or a newer invitation came meanwhile: this answer is outdated.
      if (request != model.pairingCodeRequest_ || model.invitation_ != invitation) return;
      if (code) {
        model.pairingCode_ = code;
        model.pairingCodeExpires_ = deadline;
        model.writePairingCodeForTests(*code);
      }
      model.preparingPairingCode_ = false;
      emit model.changed();
    });
  });
}

void HelperModel::resetPairingCode() {
  ++pairingCodeRequest_;
  pairingCode_.reset();
  pairingCodeExpires_.reset();
  preparingPairingCode_ = false;
  emit changed();
}

void HelperModel::cancelInvitation() {
  resetPairingCode();
  if (host_) host_->cancelInvitation();
  invitation_.reset();
  invitationExpires_.reset();
  emit changed();
}

void HelperModel::pairingWindowClosed() {
  if (!lastPaired_) cancelInvitation();
}

void HelperModel::didPair(const tunnel::PairedDevice& device) {
  resetPairingCode();
  reloadDevices();
  lastPaired_ = device;
  invitation_.reset();
  invitationExpires_.reset();
  lastEvent_ = model_texts::paired(device.name);
  emit changed();
}

void HelperModel::pairingNotSaved(const tunnel::PairedDevice& device, const std::string& reason) {
  lastEvent_ = model_texts::pairingNotSaved(device.name, reason);
  emit changed();
}

void HelperModel::writeInvitationForTests() {
  if (!environmentPresent(kHelperHomeVariable) || !environmentPresent(kWriteInvitationVariable)) return;
  newInvitation();
  // A store folder that is a link or another user's gets nothing written into it.
  if (!invitation_ || store_->folderProblem()) return;
  try {
    // The link pairs whoever reads it within its lifetime: for this user's eyes alone.
    platform::writeFileAtomically(store_->directory() / HelperStore::kInvitationFile,
                                  platform::view(invitation_->link().text()), 0600);
  } catch (const std::system_error&) {
    // The hook's file is a convenience for scripts.
  }
}

void HelperModel::writePairingCodeForTests(const tunnel::PairingCode& code) {
  if (!environmentPresent(kHelperHomeVariable) || !environmentPresent(kWriteInvitationVariable)) return;
  if (store_->folderProblem()) return;
  try {
    platform::writeFileAtomically(store_->directory() / HelperStore::kPairingCodeFile,
                                  platform::view(code.formatted()), 0600);
  } catch (const std::system_error&) {
    // As the invitation's file: a convenience for scripts.
  }
}

}  // namespace helper
