/*
 * Stores, looks up and deletes passwords through libsecret's blocking calls. The three public
 * functions share one path: refuse an ended context, tie a Cancellable to it, make the call with
 * the common schema, and pass a GError to toError. That helper sorts failures into an ended
 * context, an unreachable service and everything else, so callers can tell them apart with Is.
 */
#include "platform/keychain.h"

#include <libsecret/secret.h>

#include <cstring>

namespace zelmar::platform {

namespace {

const SecretSchema* schema() {
  // SECRET_SCHEMA_NONE makes libsecret match the schema name along with the attributes, so
  // changing the name would hide items already stored. The null name ends the attribute list.
  static const SecretSchema kSchema = {"org.zelmar.Credentials",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// Whether `err` says there is no Secret Service to talk to, rather than that
// the service refused or failed.
bool unavailable(const GError* err) {
  // GError codes have meaning only within their domain, so the domain is compared first. Other
  // D-Bus errors, such as access denied, come from a bus that works and are not counted as
  // unavailable.
  if (err->domain == G_DBUS_ERROR) {
    return err->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
           err->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER || err->code == G_DBUS_ERROR_NO_SERVER ||
           err->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || err->code == G_DBUS_ERROR_SPAWN_FAILED ||
           err->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED ||
           err->code == G_DBUS_ERROR_FILE_NOT_FOUND || err->code == G_DBUS_ERROR_DISCONNECTED;
  }
  // No session bus at all: no address, a dead socket, no way to autolaunch.
  return err->domain == G_IO_ERROR || err->domain == G_SPAWN_ERROR;
}

// A GCancellable cancelled when a context ends, for as long as it lives.
class Cancellable {
 public:
  explicit Cancellable(const Context& ctx) : ctx_(ctx), c_(g_cancellable_new()) {
    // The callback holds the bare pointer without a reference of its own, so the destructor must
    // stop the registration before it drops the object.
    GCancellable* c = c_;
    reg_ = ctx.OnDone([c] { g_cancellable_cancel(c); });
  }
  ~Cancellable() {
    reg_.Stop();
    g_object_unref(c_);
  }
  Cancellable(const Cancellable&) = delete;
  Cancellable& operator=(const Cancellable&) = delete;

  GCancellable* get() const { return c_; }
  // The context's error when the call was given up on because it ended.
  Error err() const { return ctx_.Done() ? ctx_.Err() : Error(); }

 private:
  Context ctx_;
  GCancellable* c_;
  CallbackRegistration reg_;
};

// Takes ownership of `err` and frees it on both paths; callers must not touch it afterwards.
Error toError(GError* err, std::string_view op, const Cancellable& cancel) {
  // Must come before unavailable(), which counts every G_IO_ERROR, cancellation included, as a
  // missing service. If the context has not ended, the error falls through to the general
  // handling.
  if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    if (Error ended = cancel.err()) {
      g_error_free(err);
      return Errorf("keychain: %s: %w", op, ended);
    }
  }
  // The text is built before the free because it reads err->message. Wrapping with %w keeps
  // ErrKeychainUnavailable() matchable, while libsecret's own words follow in brackets.
  Error out = unavailable(err)
                  ? Errorf("keychain: %s: %w (%s)", op, ErrKeychainUnavailable(), err->message)
                  : Errorf("keychain: %s: %s", op, err->message);
  g_error_free(err);
  return out;
}

}  // namespace

const Error& ErrKeychainUnavailable() {
  static const Error err = Error::New("secret service unavailable");
  return err;
}

Result<std::optional<std::string>> KeychainLoad(const Context& ctx, const KeychainItem& item) {
  // An ended context is answered here, before libsecret is asked anything.
  if (Error ended = ctx.Err()) return Fail(Errorf("keychain: load: %w", ended));
  Cancellable cancel(ctx);
  GError* err = nullptr;
  gchar* secret =
      secret_password_lookup_sync(schema(), cancel.get(), &err, "service", item.Service.c_str(),
                                  "account", item.Account.c_str(), nullptr);
  // A null secret alone is ambiguous: it comes with a failure and also with a missing item.
  // Checking `err` first leaves only the missing item for the next line.
  if (err) return Fail(toError(err, "load", cancel));
  if (!secret) return std::optional<std::string>();
  // An item whose secret is empty gives an optional holding "", which differs from the empty
  // optional of a missing item.
  std::optional<std::string> out(std::in_place, secret);
  secret_password_free(secret);  // wipes the copy libsecret made
  return out;
}

Error KeychainSave(const Context& ctx, const KeychainItem& item, std::string_view label,
                   std::string_view secret) {
  if (Error ended = ctx.Err()) return Errorf("keychain: save: %w", ended);
  Cancellable cancel(ctx);
  GError* err = nullptr;
  // A string_view need not end in a null byte, but libsecret takes C strings, hence the copies.
  // The secret must be text without null bytes, since a C string ends at the first one.
  const std::string labelText(label);
  const std::string secretText(secret);
  gboolean ok = secret_password_store_sync(
      schema(), SECRET_COLLECTION_DEFAULT, labelText.c_str(), secretText.c_str(), cancel.get(),
      &err, "service", item.Service.c_str(), "account", item.Account.c_str(), nullptr);
  if (err) return toError(err, "save", cancel);
  // Covers a false result that comes without a GError, which would otherwise pass for success.
  if (!ok) return Error::New("keychain: save: refused");
  return {};
}

Error KeychainClear(const Context& ctx, const KeychainItem& item) {
  if (Error ended = ctx.Err()) return Errorf("keychain: clear: %w", ended);
  Cancellable cancel(ctx);
  GError* err = nullptr;
  // The returned boolean is left unread on purpose: false without an error means that nothing
  // matched, which counts as success here.
  secret_password_clear_sync(schema(), cancel.get(), &err, "service", item.Service.c_str(),
                             "account", item.Account.c_str(), nullptr);
  if (err) return toError(err, "clear", cancel);
  return {};
}

}  // namespace zelmar::platform
