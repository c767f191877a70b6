/*
 * Stores secrets as items keyed by service and account, either through libsecret over D-Bus or in
 * a map held in memory. A load enters through Keychain::load, which asks the backend's loadBytes
 * for the raw bytes and passes on only valid UTF-8. In the libsecret backend, save, remove and
 * loadBytes first get a proxy from service(), then describe the item with an Attributes table and
 * hand any GError to noteFailure. The cached proxy is shared between threads under a mutex, while
 * the D-Bus exchanges run outside it.
 */
#include "platform/desktop/keychain.h"

#include <libsecret/secret.h>

#include <atomic>
#include <memory>

#include "platform/runtime/report.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::platform {
namespace {

// SECRET_SCHEMA_NONE makes libsecret match the schema name as well as the attributes, so changing
// the name or an attribute key leaves items stored earlier unfound. The entry with the null name
// ends the attribute list.
const SecretSchema* itemSchema() {
  static const SecretSchema schema = {
      "org.pindrel.Recorder.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Owns copies of both strings together with the table that points into them. The copies are needed
// because a string_view need not end in a null byte, which the table's C strings must.
class Attributes {
 public:
  Attributes(std::string_view service, std::string_view account)
      : service_(service), account_(account), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    // The table keeps these pointers without copying the text, so service_ and account_ must stay
    // unchanged for as long as it is used.
    g_hash_table_insert(table_, const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_, const_cast<char*>("account"), account_.data());
  }
  // g_hash_table_new sets no destroy functions, so this releases the table alone and the strings
  // go with their members.
  ~Attributes() { g_hash_table_unref(table_); }
  // A copy would point into the other object's strings and release the same table twice.
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  std::string service_;
  std::string account_;
  GHashTable* table_;
};

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ServiceRef = std::unique_ptr<SecretService, ObjectUnref>;

ServiceRef addRef(SecretService* service) {
  return ServiceRef(SECRET_SERVICE(g_object_ref(service)));
}

// A Secret Service proxy of this keychain's own, not libsecret's process-wide one (which it keeps
// for good, on the bus it first reached). Null with `error` set when the bus cannot be reached.
ServiceRef openService(GError** error) {
  SecretService* service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, error);
  return ServiceRef(service);
}

// The connection is borrowed from the proxy, so it is not released here.
bool isClosed(SecretService* service) {
  return g_dbus_connection_is_closed(g_dbus_proxy_get_connection(G_DBUS_PROXY(service))) != FALSE;
}

class SecretServiceKeychain final : public Keychain {
 public:
  SecretServiceKeychain() = default;
  SecretServiceKeychain(const SecretServiceKeychain&) = delete;
  SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

  bool save(std::string_view service, std::string_view account, std::string_view value) override {
    // Once this has deleted the old item, a store that fails below leaves no item rather than an
    // outdated value.
    remove(service, account);
    GError* error = nullptr;
    // The parameter named service hides the method, hence the explicit this.
    const ServiceRef proxy = this->service(&error);
    if (!proxy) {
      noteFailure(error, "save");
      return false;
    }
    Attributes attributes(service, account);
    // The Secret Service shows a label in its manager; it names the item, never the secret.
    const std::string label =
        "Pindrel Recorder: " + std::string(service) + " (" + std::string(account) + ")";
    // The size is passed because the view need not end in a null byte and may contain some.
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()),
                                           "application/octet-stream");
    const gboolean stored =
        secret_service_store_sync(proxy.get(), itemSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), secret, nullptr, &error);
    secret_value_unref(secret);
    noteFailure(error, "save");
    return stored != FALSE;
  }

  void remove(std::string_view service, std::string_view account) override {
    GError* error = nullptr;
    const ServiceRef proxy = this->service(&error);
    if (proxy) {
      Attributes attributes(service, account);
      secret_service_clear_sync(proxy.get(), itemSchema(), attributes.get(), nullptr, &error);
    }
    noteFailure(error, "delete");
  }

 protected:
  std::optional<std::string> loadBytes(std::string_view service, std::string_view account) override {
    GError* error = nullptr;
    const ServiceRef proxy = this->service(&error);
    if (!proxy) {
      noteFailure(error, "load");
      return std::nullopt;
    }
    Attributes attributes(service, account);
    SecretValue* secret =
        secret_service_lookup_sync(proxy.get(), itemSchema(), attributes.get(), nullptr, &error);
    // A missing item comes back as null without an error, so it gives nothing and is not reported.
    noteFailure(error, "load");
    if (secret == nullptr) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret, &length);
    // The bytes belong to secret, so they are copied before the unref; the length keeps null bytes
    // inside the value.
    std::string result(bytes, length);
    secret_value_unref(secret);
    return result;
  }

 private:
  // The proxy, opened on first use and again once its connection closed (the bus went away).
  // The opening waits for the bus, so it runs outside the lock.
  ServiceRef service(GError** error) {
    {
      MutexLock lock(mutex_);
      // The caller gets a reference of its own, so another thread replacing service_ cannot free
      // the proxy in the middle of a call.
      if (service_ && !isClosed(service_.get())) return addRef(service_.get());
    }
    ServiceRef opened = openService(error);
    // service_ is left as it was, so the next call tries to open again.
    if (!opened) return nullptr;
    MutexLock lock(mutex_);
    // Another thread may have opened one meanwhile: either serves, the later one is kept.
    service_ = addRef(opened.get());
    return opened;
  }

  // Takes ownership of error and frees it, whether or not it is reported. Null means there was no
  // failure, so callers pass their error on without testing it.
  void noteFailure(GError* error, const char* what) {
    if (error == nullptr) return;
    // The exchange gives false to one thread only, so failures at the same moment still make a
    // single report.
    if (!reported_.exchange(true)) {
      report(std::string("Keychain: the Secret Service cannot be used (") + what + ": " +
             error->message + "); keys are not kept beyond this run");
    }
    g_error_free(error);
  }

  Mutex mutex_;
  ServiceRef service_ GUARDED_BY(mutex_);
  std::atomic<bool> reported_{false};
};

}  // namespace

std::optional<std::string> Keychain::load(std::string_view service, std::string_view account) {
  auto bytes = loadBytes(service, account);
  if (!bytes) return std::nullopt;
  // Given an explicit length, g_utf8_validate also refuses a null byte inside the value.
  if (!g_utf8_validate(bytes->data(), static_cast<gssize>(bytes->size()), nullptr)) {
    return std::nullopt;
  }
  return bytes;
}

std::unique_ptr<Keychain> makeSecretServiceKeychain() {
  return std::make_unique<SecretServiceKeychain>();
}

bool MemoryKeychain::save(std::string_view service, std::string_view account,
                          std::string_view value) {
  MutexLock lock(mutex_);
  if (refusesSaves_) {
    // The old item goes even though the save is refused, matching the libsecret backend, which
    // removes before it stores.
    items_.erase({std::string(service), std::string(account)});
    return false;
  }
  items_[{std::string(service), std::string(account)}] = std::string(value);
  return true;
}

// Affects later saves only: items already held can still be loaded until a save or remove for
// their key erases them.
void MemoryKeychain::refuseSaves(bool refuse) {
  MutexLock lock(mutex_);
  refusesSaves_ = refuse;
}

void MemoryKeychain::remove(std::string_view service, std::string_view account) {
  MutexLock lock(mutex_);
  items_.erase({std::string(service), std::string(account)});
}

std::size_t MemoryKeychain::itemCount() const {
  MutexLock lock(mutex_);
  return items_.size();
}

std::optional<std::string> MemoryKeychain::loadBytes(std::string_view service,
                                                     std::string_view account) {
  MutexLock lock(mutex_);
  const auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

}  // namespace pindrel::platform
