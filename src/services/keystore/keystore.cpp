/*
 * Reads, stores and removes one text secret per account in the desktop's Secret Service through
 * libsecret's synchronous calls. Each public operation builds a fresh KeyringEntry (a service with
 * an open session and the account's attribute table), then find_item looks for exactly one
 * matching item, unlocking it if needed. keystore_get reads that item's secret, keystore_set
 * replaces it or stores a new item when there is none, and keystore_delete removes it. Every
 * GError passes through request_failure, and each operation decides for itself what a NoEntry
 * result means. Small deleters hold each GLib handle in a unique_ptr, so every return path frees
 * it.
 */
#include "services/keystore/keystore.h"

#include <libsecret/secret.h>

#include <memory>
#include <utility>
#include <vector>

#include "lumra/core/text/byte_view.h"
#include "lumra/core/text/utf8.h"

namespace lumra::services {
namespace {

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Items are matched on both attributes, so renaming either one hides every item stored under the
// old name from the search.
constexpr char kServiceAttribute[] = "service";
constexpr char kAccountAttribute[] = "username";

// Only InvalidAttribute and Ambiguous fill the attribute name and match count; every other kind
// leaves them empty and 0.
KeyringError failure(KeyringError::Kind kind, std::string detail = {}) {
  return KeyringError{kind, std::move(detail), {}, 0};
}

// The keyring's own description of a failed request, without GDBus's prefix naming the
// remote error.
KeyringError request_failure(GError* raw) {
  // Takes ownership of the GError; its message is copied into the returned std::string before the
  // ErrorPtr frees it at return.
  const ErrorPtr error(raw);
  g_dbus_error_strip_remote_error(error.get());
  // Only a locked-keyring error counts as NoStorageAccess; any other failure, a missing service
  // included, is PlatformFailure.
  const auto kind = g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED)
                        ? KeyringError::Kind::NoStorageAccess
                        : KeyringError::Kind::PlatformFailure;
  return failure(kind, error->message);
}

// The lookup attributes of one account's entry, in a table that owns copies of them.
class EntryAttributes {
 public:
  // The table frees its keys and values with g_free, so it owns the g_strndup copies that insert
  // makes.
  explicit EntryAttributes(std::string_view account)
      : account_(account), table_(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    insert(kServiceAttribute, kKeyringServiceName);
    insert(kAccountAttribute, account);
  }

  [[nodiscard]] GHashTable* table() const { return table_.get(); }
  [[nodiscard]] const std::string& account() const { return account_; }

 private:
  // g_strndup takes an explicit length, so views that are not NUL-terminated are copied correctly.
  void insert(std::string_view name, std::string_view value) {
    g_hash_table_insert(table_.get(), g_strndup(name.data(), name.size()),
                        g_strndup(value.data(), value.size()));
  }

  std::string account_;
  std::unique_ptr<GHashTable, HashTableUnref> table_;
};

// The keyring's handle for one account: the Secret Service with an open session and the
// entry's attributes. Made anew for every operation.
struct KeyringEntry {
  ObjectPtr<SecretService> service;
  EntryAttributes attributes;
};

// The account is checked before any bus connection is made, so a bad account fails without
// touching the Secret Service.
Result<KeyringEntry, KeyringError> keyring_entry(std::string_view account) {
  // D-Bus carries only UTF-8 strings without NUL; anything else would be refused by the
  // bus library before it ever reached the keyring.
  if (!core::is_valid_utf8(account) || account.find('\0') != std::string_view::npos) {
    return unexpected(KeyringError{KeyringError::Kind::InvalidAttribute,
                                   "must be UTF-8 text without NUL characters", kAccountAttribute,
                                   0});
  }
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) return unexpected(request_failure(error));
  return KeyringEntry{ObjectPtr<SecretService>(service), EntryAttributes(account)};
}

// For two matches the detail reads "[p1, p2]" with matches 2; the separator is added only after
// the opening bracket has been followed by a path.
KeyringError ambiguity(const std::vector<ObjectPtr<SecretItem>>& items) {
  std::string paths = "[";
  for (const auto& item : items) {
    if (paths.size() > 1) paths += ", ";
    paths += g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get()));
  }
  paths += "]";
  return KeyringError{KeyringError::Kind::Ambiguous, std::move(paths), {}, items.size()};
}

// The one item of the entry, unlocked. Locked items are unlocked on the way, which may
// show the keyring's prompt; an item that stays locked would otherwise pass for a
// missing one.
Result<ObjectPtr<SecretItem>, KeyringError> find_item(const KeyringEntry& entry) {
  GError* error = nullptr;
  // SEARCH_ALL returns every match instead of the first one, which is what lets duplicates be
  // reported as Ambiguous.
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
  GList* found = secret_service_search_sync(entry.service.get(), nullptr, entry.attributes.table(),
                                            flags, nullptr, &error);
  // The error is checked before the list is used, since a failed search gives no list to walk.
  if (error != nullptr) return unexpected(request_failure(error));
  std::vector<ObjectPtr<SecretItem>> items;
  // Each ObjectPtr takes over the list's reference to its item, so g_list_free afterwards releases
  // only the list nodes.
  for (GList* at = found; at != nullptr; at = at->next)
    items.emplace_back(static_cast<SecretItem*>(at->data));
  g_list_free(found);

  if (items.empty()) return unexpected(failure(KeyringError::Kind::NoEntry));
  if (items.size() > 1) return unexpected(ambiguity(items));
  // An item that is still locked after the unlock attempt, for instance because the prompt was
  // dismissed, is reported as NoStorageAccess.
  if (secret_item_get_locked(items.front().get())) {
    return unexpected(
        failure(KeyringError::Kind::NoStorageAccess, "the keyring holding the entry is locked"));
  }
  return std::move(items.front());
}

Result<core::SecretBytes, KeyringError> read_secret(SecretItem* item) {
  GError* error = nullptr;
  if (!secret_item_load_secret_sync(item, nullptr, &error))
    return unexpected(request_failure(error));
  // The secret is fetched only after load_secret succeeded; a null value means the keyring sent
  // nothing.
  const ValuePtr value(secret_item_get_secret(item));
  if (!value) {
    return unexpected(
        failure(KeyringError::Kind::NoStorageAccess, "the keyring gave no secret for the entry"));
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  const std::string_view text(bytes, length);
  // The bytes are copied into SecretBytes while the SecretValue still holds them; the ValuePtr
  // releases it afterwards.
  if (!core::is_valid_utf8(text)) return unexpected(failure(KeyringError::Kind::BadEncoding));
  return core::SecretBytes(core::bytes_of(text));
}

// A text secret; libsecret copies it into memory of its own that it wipes when freed.
ValuePtr secret_value(std::string_view secret) {
  // An empty view's data() may be null, so "" gives libsecret a valid pointer with length 0.
  return ValuePtr(secret_value_new(secret.empty() ? "" : secret.data(),
                                   static_cast<gssize>(secret.size()), "text/plain"));
}

Result<void, KeyringError> store_new_item(const KeyringEntry& entry, SecretValue* value) {
  const std::string label = entry.attributes.account() + "@" + std::string(kKeyringServiceName);
  GError* error = nullptr;
  if (!secret_service_store_sync(entry.service.get(), nullptr, entry.attributes.table(),
                                 SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                 &error)) {
    return unexpected(request_failure(error));
  }
  return {};
}

}  // namespace

std::string KeyringError::message() const {
  switch (kind) {
    case Kind::PlatformFailure:
      return "Platform secure storage failure: " + detail;
    case Kind::NoStorageAccess:
      return "Couldn't access platform secure storage: " + detail;
    case Kind::NoEntry:
      return "No matching entry found in secure storage";
    case Kind::BadEncoding:
      return "Data is not UTF-8 encoded";
    case Kind::InvalidAttribute:
      return "Attribute " + attribute + " is invalid: " + detail;
    case Kind::Ambiguous:
      return "Entry is matched by " + std::to_string(matches) + " credentials: " + detail;
  }
  // Reached only by a Kind value outside the enumerators, since every listed case returns.
  return detail;
}

Result<std::optional<core::SecretBytes>, KeyringError> keystore_get(std::string_view account) {
  auto entry = keyring_entry(account);
  if (!entry) return unexpected(std::move(entry.error()));
  auto item = find_item(*entry);
  if (!item) {
    // A missing entry is not an error for a read; it becomes an empty optional.
    if (item.error().kind == KeyringError::Kind::NoEntry) return std::nullopt;
    return unexpected(std::move(item.error()));
  }
  auto secret = read_secret(item->get());
  if (!secret) return unexpected(std::move(secret.error()));
  return std::optional<core::SecretBytes>(std::move(*secret));
}

Result<void, KeyringError> keystore_set(std::string_view account, std::string_view secret) {
  auto entry = keyring_entry(account);
  if (!entry) return unexpected(std::move(entry.error()));
  const ValuePtr value = secret_value(secret);
  auto item = find_item(*entry);
  if (!item) {
    // Only NoEntry leads to creating an item; when an item exists its secret is replaced in place,
    // so the account keeps a single item.
    if (item.error().kind == KeyringError::Kind::NoEntry)
      return store_new_item(*entry, value.get());
    return unexpected(std::move(item.error()));
  }
  GError* error = nullptr;
  if (!secret_item_set_secret_sync(item->get(), value.get(), nullptr, &error)) {
    return unexpected(request_failure(error));
  }
  return {};
}

Result<void, KeyringError> keystore_delete(std::string_view account) {
  auto entry = keyring_entry(account);
  if (!entry) return unexpected(std::move(entry.error()));
  auto item = find_item(*entry);
  if (!item) {
    // Deleting an account that has no entry succeeds, so repeated deletes are harmless.
    if (item.error().kind == KeyringError::Kind::NoEntry) return {};
    return unexpected(std::move(item.error()));
  }
  GError* error = nullptr;
  if (!secret_item_delete_sync(item->get(), nullptr, &error))
    return unexpected(request_failure(error));
  return {};
}

}  // namespace lumra::services
