#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/keystore/keystore.h"

namespace lumra::testing_support {

// Base of every test that stores secrets. It runs only inside the throwaway keyring of
// scripts/with-desktop-session, never against the user's own, and removes the entries of
// the accounts it handed out.
class ThrowawayKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* throwaway = std::getenv("LUMRA_THROWAWAY_KEYRING");
    if (throwaway == nullptr || std::string_view(throwaway) != "1") {
      GTEST_FAIL() << "keyring tests run only through scripts/with-desktop-session, which starts a "
                      "throwaway keyring; the user's own keyring is never touched";
    }
  }

  void TearDown() override {
    for (const std::string& account : accounts_) (void)services::keystore_delete(account);
  }

  // A text that no other test, of this process or another, uses: `prefix`, this
  // process's id and a counter.
  static std::string unique(std::string_view prefix) {
    static std::atomic<int> counter{0};
    return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  }

  // An account of this test alone, ending in `suffix`; its entry goes at the end.
  std::string fresh_account(std::string_view suffix = {}) {
    return remove_afterwards(unique("test") + std::string(suffix));
  }

  std::string remove_afterwards(std::string account) {
    accounts_.push_back(account);
    return account;
  }

 private:
  std::vector<std::string> accounts_;
};

// Owners of libsecret's C values.
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// The lookup attributes of our entries, and one more when `target` is given.
inline std::unique_ptr<GHashTable, HashTableUnref> attributes(const std::string& account,
                                                              const char* target = nullptr) {
  std::unique_ptr<GHashTable, HashTableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>("chat.lumra.desktop"));
  g_hash_table_insert(table.get(), const_cast<char*>("username"),
                      const_cast<char*>(account.c_str()));
  if (target != nullptr)
    g_hash_table_insert(table.get(), const_cast<char*>("target"), const_cast<char*>(target));
  return table;
}

// Stores an item as another client might, with an attribute of its own besides ours.
inline void store_foreign_item(const std::string& account, const char* collection) {
  GError* error = nullptr;
  std::unique_ptr<SecretService, ObjectUnref> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  ASSERT_TRUE(service) << error->message;
  const std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new("foreign", -1, "text/plain"));
  const bool done =
      secret_service_store_sync(service.get(), nullptr, attributes(account, "other").get(),
                                collection, "foreign item", value.get(), nullptr, &error);
  ASSERT_TRUE(done) << error->message;
}

// A collection of its own, made, unlocked and deleted through gnome-keyring's interface
// for callers that know the password, so no prompt is needed and the login collection
// that other tests use stays unlocked.
class PasswordCollection {
 public:
  PasswordCollection() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
      fail(error);
      return;
    }
    GVariant* opened =
        call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
             g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (opened == nullptr) return;
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", nullptr, &session);
    session_ = session;
    g_variant_unref(opened);

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("lumra locked-keyring test"));
    GVariant* created = call("/org/freedesktop/secrets", kInternal, "CreateWithMasterPassword",
                             g_variant_new("(a{sv}@(oayays))", &properties, password()));
    if (created == nullptr) return;
    const gchar* path = nullptr;
    g_variant_get(created, "(&o)", &path);
    path_ = path;
    g_variant_unref(created);
  }
  PasswordCollection(const PasswordCollection&) = delete;
  PasswordCollection& operator=(const PasswordCollection&) = delete;
  ~PasswordCollection() {
    if (!path_.empty() && unlock()) {
      if (GVariant* deleted = call(path_, "org.freedesktop.Secret.Collection", "Delete", nullptr)) {
        g_variant_unref(deleted);
      }
    }
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::string& failure() const { return failure_; }

  bool lock() {
    GVariant* locked = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                            g_variant_new("(@ao)", g_variant_new_objv(paths(), 1)));
    if (locked == nullptr) return false;
    g_variant_unref(locked);
    return true;
  }

  bool unlock() {
    GVariant* unlocked = call("/org/freedesktop/secrets", kInternal, "UnlockWithMasterPassword",
                              g_variant_new("(o@(oayays))", path_.c_str(), password()));
    if (unlocked == nullptr) return false;
    g_variant_unref(unlocked);
    return true;
  }

 private:
  static constexpr const char* kInternal =
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

  const gchar* const* paths() {
    path_array_[0] = path_.c_str();
    return path_array_;
  }

  GVariant* password() const {
    static constexpr char kPassword[] = "collection password";
    return g_variant_new(
        "(o@ay@ays)", session_.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, sizeof kPassword - 1, 1),
        "text/plain");
  }

  GVariant* call(const std::string& path, const char* interface, const char* method,
                 GVariant* parameters) {
    GError* error = nullptr;
    GVariant* result = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", path.c_str(),
                                                   interface, method, parameters, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (result == nullptr) fail(error);
    return result;
  }

  void fail(GError* error) {
    failure_ = error->message;
    g_error_free(error);
  }

  GDBusConnection* bus_ = nullptr;
  std::string session_;
  std::string path_;
  std::string failure_;
  const gchar* path_array_[2] = {nullptr, nullptr};
};

}  // namespace lumra::testing_support
