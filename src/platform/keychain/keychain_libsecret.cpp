// The Secret Service backend. libsecret's synchronous calls run their own
// main-context iteration, so they are safe to call from any thread that is not
// running a GLib main loop of its own.
#include "platform/keychain/keychain.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#if PALVREN_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace palvren::platform::keychain {

#if PALVREN_HAVE_LIBSECRET
namespace {

// The schema has static storage, so the returned pointer stays valid for the whole run. The
// attribute names must match the ones passed to the lookup, store and clear calls below, and the
// entry with the null name ends the list. Renaming the schema or an attribute would make items
// that are already stored impossible to find.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "com.palvren.desktop.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// GLib would try to autolaunch a bus through X11 when none is configured;
// without an address or a per-user bus socket there is no Secret Service.
bool session_bus_configured() {
  // A variable that is set but empty counts as unset.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::error_code ec;
    // With the error_code overload a socket path that cannot be inspected reads as false and does
    // not throw.
    return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
  }
  return false;
}

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. The
// message is copied out before that. Null is accepted and gives Other with a generic text.
KeychainError from_gerror(GError* error) {
  KeychainError out;
  out.message = error && error->message ? error->message : "unknown Secret Service error";
  // GLib error codes have a meaning only within their domain, so the domain is compared together
  // with the code.
  if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    out.kind = KeychainError::Kind::Locked;
  } else if (error && (error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR)) {
    out.kind = KeychainError::Kind::Unavailable;
  } else {
    out.kind = KeychainError::Kind::Other;
  }
  if (error) g_error_free(error);
  return out;
}

KeychainError no_bus() {
  return {KeychainError::Kind::Unavailable, "no D-Bus session bus for the Secret Service"};
}

}  // namespace

LibsecretKeychain::LibsecretKeychain() = default;
LibsecretKeychain::~LibsecretKeychain() = default;

bool LibsecretKeychain::compiled_in() { return true; }

bool LibsecretKeychain::service_available() {
  if (!session_bus_configured()) return false;
  GError* error = nullptr;
  // Asking for an open session makes the call contact the service, so success means that something
  // answered.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) {
    if (error) g_error_free(error);
    return false;
  }
  // secret_service_get_sync returns a reference that the caller owns.
  g_object_unref(service);
  return true;
}

tl::expected<std::string, KeychainError> LibsecretKeychain::get_password(std::string_view service,
                                                                         std::string_view account) {
  if (!session_bus_configured()) return tl::unexpected(no_bus());
  // A string_view need not end in a null character, but the C calls below require one, hence the
  // copies.
  const std::string s(service), a(account);
  GError* error = nullptr;
  // The variable arguments are name and value pairs closed by a null pointer. A null result
  // without an error means that nothing matched, so the error has to be checked first to tell the
  // two apart.
  gchar* password =
      secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error) {
    if (password) secret_password_free(password);
    return tl::unexpected(from_gerror(error));
  }
  if (!password) return tl::unexpected(KeychainError{KeychainError::Kind::NotFound, "no matching entry found in secure storage"});
  std::string out(password);
  secret_password_free(password);  // wipes the copy libsecret made
  return out;
}

tl::expected<void, KeychainError> LibsecretKeychain::set_password(std::string_view service, std::string_view account,
                                                                  std::string_view password) {
  if (!session_bus_configured()) return tl::unexpected(no_bus());
  const std::string s(service), a(account), p(password);
  // The label is what keyring tools show, for example "svc (me)" for service svc and account me.
  // Lookups go by the attributes and not by this text.
  const std::string label = s + " (" + a + ")";
  GError* error = nullptr;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), p.c_str(), nullptr,
                                                 &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (!ok || error) {
    // A refusal without a GError gets its own text here, since from_gerror would only have its
    // generic one.
    if (!error) return tl::unexpected(KeychainError{KeychainError::Kind::Other, "the Secret Service refused to store the item"});
    return tl::unexpected(from_gerror(error));
  }
  return {};
}

tl::expected<void, KeychainError> LibsecretKeychain::delete_password(std::string_view service,
                                                                     std::string_view account) {
  if (!session_bus_configured()) return tl::unexpected(no_bus());
  const std::string s(service), a(account);
  GError* error = nullptr;
  // Clearing returns false both on failure and when nothing matched. Only the error tells them
  // apart, so it is looked at first.
  const gboolean removed =
      secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error) return tl::unexpected(from_gerror(error));
  if (!removed) return tl::unexpected(KeychainError{KeychainError::Kind::NotFound, "no matching entry found in secure storage"});
  return {};
}

#else  // no libsecret in this build

namespace {
// The three operations below return this one error, so a build without libsecret looks to callers
// like a desktop without a session bus: the kind is Unavailable and only the message differs.
KeychainError unavailable() { return {KeychainError::Kind::Unavailable, "this build has no Secret Service support"}; }
}  // namespace

LibsecretKeychain::LibsecretKeychain() = default;
LibsecretKeychain::~LibsecretKeychain() = default;
bool LibsecretKeychain::compiled_in() { return false; }
bool LibsecretKeychain::service_available() { return false; }
tl::expected<std::string, KeychainError> LibsecretKeychain::get_password(std::string_view, std::string_view) {
  return tl::unexpected(unavailable());
}
tl::expected<void, KeychainError> LibsecretKeychain::set_password(std::string_view, std::string_view,
                                                                  std::string_view) {
  return tl::unexpected(unavailable());
}
tl::expected<void, KeychainError> LibsecretKeychain::delete_password(std::string_view, std::string_view) {
  return tl::unexpected(unavailable());
}

#endif

}  // namespace palvren::platform::keychain
