#include "platform/desktop/secret_store.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {
namespace {

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ObjectListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

using Error = std::unique_ptr<GError, GErrorFree>;
using Service = std::unique_ptr<SecretService, GObjectUnref>;
using Collection = std::unique_ptr<SecretCollection, GObjectUnref>;
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;
using Value = std::unique_ptr<SecretValue, ValueUnref>;
using ObjectList = std::unique_ptr<GList, ObjectListFree>;

using Cancellable = std::unique_ptr<GCancellable, GObjectUnref>;

std::string reason(const GError* error) { return error && error->message ? error->message : "unknown error"; }

// libsecret's calls wait as long as the service takes: 25 s for each D-Bus call to a name
// whose owner never answers, and for ever on a prompt nobody answers. One call to the
// service, bounded: when the time is up its cancellable is cancelled, which ends the call
// (and dismisses a prompt) with a cancellation error; the caller then throws the limit's
// text instead of that error.
class AnswerLimit {
 public:
  AnswerLimit(std::chrono::milliseconds limit, std::string expiredText)
      : expiredText_(std::move(expiredText)), cancellable_(g_cancellable_new()) {
    watch_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!finished_.wait_for(lock, limit, [this] { return done_; })) {
        expired_ = true;
        g_cancellable_cancel(cancellable_.get());
      }
    });
  }
  ~AnswerLimit() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_all();
    watch_.join();
  }
  AnswerLimit(const AnswerLimit&) = delete;
  AnswerLimit& operator=(const AnswerLimit&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  // Throws the limit's text when the call failed because its time was up.
  void check() {
    const std::lock_guard lock(mutex_);
    if (expired_) throw SecretStoreError(expiredText_);
  }

 private:
  std::string expiredText_;
  Cancellable cancellable_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  bool expired_ = false;
  std::thread watch_;
};

// A service that is there answers within milliseconds; a prompt waits for the user, who
// may have to type the keyring's password.
constexpr std::chrono::seconds kAnswerTime{5};
constexpr std::chrono::seconds kPromptTime{60};

AnswerLimit serviceCall() { return {kAnswerTime, "The Secret Service did not answer within 5 s"}; }
AnswerLimit promptingCall() { return {kPromptTime, "The keyring's prompt was not answered within 60 s"}; }

Service connect() {
  GError* raw = nullptr;
  auto limit = serviceCall();
  Service service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, limit.cancellable(), &raw));
  Error error(raw);
  limit.check();
  if (!service) throw SecretStoreError("The Secret Service is not available: " + reason(error.get()));
  return service;
}

// The table borrows the texts of `attributes`, which outlive it.
Attributes table(const SecretAttributes& attributes) {
  Attributes made(g_hash_table_new(g_str_hash, g_str_equal));
  for (const auto& [name, value] : attributes) {
    g_hash_table_insert(made.get(), const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
  }
  return made;
}

// A locked default collection is unlocked first: the service refuses to create an item in
// it, and its prompt is the user's one chance to open it.
void unlockDefaultCollection(SecretService* service) {
  GError* raw = nullptr;
  auto aliasLimit = serviceCall();
  Collection collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                         aliasLimit.cancellable(), &raw));
  Error error(raw);
  aliasLimit.check();
  if (error) throw SecretStoreError("The keyring cannot be opened: " + reason(error.get()));
  // No default collection yet: the service makes one as the item is stored.
  if (!collection || !secret_collection_get_locked(collection.get())) return;
  GList* locked = g_list_append(nullptr, collection.get());
  GList* unlockedRaw = nullptr;
  raw = nullptr;
  auto unlockLimit = promptingCall();
  secret_service_unlock_sync(service, locked, unlockLimit.cancellable(), &unlockedRaw, &raw);
  g_list_free(locked);
  ObjectList unlocked(unlockedRaw);
  error.reset(raw);
  unlockLimit.check();
  if (error) throw SecretStoreError("The keyring could not be unlocked: " + reason(error.get()));
  if (!unlocked) throw SecretStoreError("The keyring stayed locked: its unlock prompt was dismissed");
}

}  // namespace

std::optional<FoundSecret> findSecret(const SecretAttributes& attributes) {
  const Service service = connect();
  const Attributes query = table(attributes);
  GError* raw = nullptr;
  // Locked items are listed too, and the service is asked to unlock them: an item that
  // exists must be found even when its secret cannot be read.
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  auto limit = promptingCall();
  ObjectList items(secret_service_search_sync(service.get(), nullptr, query.get(), flags, limit.cancellable(), &raw));
  Error error(raw);
  limit.check();
  if (error) throw SecretStoreError("The keyring cannot be searched: " + reason(error.get()));
  if (!items) return std::nullopt;
  auto* item = static_cast<SecretItem*>(items.get()->data);
  FoundSecret found;
  if (secret_item_get_locked(item)) return found;
  const Value value(secret_item_get_secret(item));
  if (value) {
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    found.secret = Bytes(bytes, bytes + length);
  }
  return found;
}

void storeSecret(const std::string& label, const SecretAttributes& attributes, ByteView secret) {
  const Service service = connect();
  unlockDefaultCollection(service.get());
  const Attributes query = table(attributes);
  const Value value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()),
                                     "application/octet-stream"));
  GError* raw = nullptr;
  // The service may prompt here for the password of a keyring it has to make first.
  auto limit = promptingCall();
  const bool stored =
      secret_service_store_sync(service.get(), nullptr, query.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                value.get(), limit.cancellable(), &raw);
  Error error(raw);
  limit.check();
  if (!stored || error) throw SecretStoreError("The keyring refused to store the secret: " + reason(error.get()));
}

}  // namespace platform
