// Desktop notifications over org.freedesktop.Notifications: the program's
// name, the information icon, normal urgency, the server's own timeout and
// no actions.  A server that reads markup in bodies gets &, < and > escaped,
// so that texts show as written.
#include <cstdlib>
#include <cstring>

#include "desktop/shell_bus.h"

namespace {

// Shows one desktop notification per call and returns the id the server gave it, or -1 when any
// step fails. The same bus connection serves three steps in order: checking that a server owns the
// name, asking whether it reads markup, and sending the Notify call. The answer to the second step
// decides whether the body goes out escaped or as written; the title is never escaped. Text
// arrives as UTF-16 and is sent as UTF-8, and the copies made on the way are freed before
// returning.
constexpr char kServer[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kIcon[] = "dialog-information";
constexpr unsigned char kUrgencyNormal = 1;
constexpr dbus_int32_t kServerTimeout = -1;

struct escape {
  char c;
  const char* entity;
};
constexpr escape kEscapes[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}};

// A copy with markup's three characters escaped; freed with free().
char* escaped(const char* text) {
  const size_t n = strlen(text);
  // The longest entity has five characters, so a text made only of & still fits, with one byte for
  // the terminator.
  auto* out = static_cast<char*>(malloc(n * 5 + 1));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  for (const char* p = text; *p != '\0'; p++) {
    // Matching looks at the source text only, so the & of an entity just written is not escaped
    // again: "a<b" becomes "a&lt;b".
    const escape* e = nullptr;
    for (const escape& k : kEscapes)
      if (*p == k.c) e = &k;
    if (e == nullptr) {
      out[o++] = *p;
      continue;
    }
    memcpy(out + o, e->entity, strlen(e->entity));
    o += strlen(e->entity);
  }
  out[o] = '\0';
  return out;
}

// Whether the server reads markup in bodies (asked each time: servers come
// and go with the session).
bool reads_markup(DBusConnection* c) {
  DBusMessage* reply =
      vnp_shell_call(c, vnp_dbus.dbus_message_new_method_call(kServer, kPath, kServer, "GetCapabilities"));
  // No answer counts as no markup, and the body is then sent as written.
  if (reply == nullptr) return false;
  bool markup = false;
  DBusMessageIter it, caps;
  if (vnp_dbus.dbus_message_iter_init(reply, &it) && vnp_dbus.dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
    vnp_dbus.dbus_message_iter_recurse(&it, &caps);
    // Past the last element the type is no longer a string, which ends the loop.
    for (; vnp_dbus.dbus_message_iter_get_arg_type(&caps) == DBUS_TYPE_STRING; vnp_dbus.dbus_message_iter_next(&caps)) {
      const char* cap = nullptr;
      vnp_dbus.dbus_message_iter_get_basic(&caps, &cap);
      // The string belongs to the reply, so it must be compared before the reply is released.
      markup = markup || strcmp(cap, "body-markup") == 0;
    }
  }
  vnp_dbus.dbus_message_unref(reply);
  return markup;
}

// The order of the appends is the signature the server expects: name, replaced id, icon, title,
// body, actions, hints, timeout. Moving one changes the message's type.
DBusMessage* notify_call(const char* summary, const char* body, uint32_t replaces) {
  DBusMessage* call = vnp_dbus.dbus_message_new_method_call(kServer, kPath, kServer, "Notify");
  if (call == nullptr) return nullptr;
  char buf[4096];
  const char* app = vnp_shell_program_name(buf, sizeof buf);
  const char* icon = kIcon;
  const dbus_uint32_t id = replaces;
  DBusMessageIter it, actions, hints, entry, value;
  vnp_dbus.dbus_message_iter_init_append(call, &it);
  vnp_dbus.dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &app);
  vnp_dbus.dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &id);
  vnp_dbus.dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &icon);
  vnp_dbus.dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &summary);
  vnp_dbus.dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &body);
  // The list of actions is required even when empty, so it is opened and closed at once.
  vnp_dbus.dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &actions);
  vnp_dbus.dbus_message_iter_close_container(&it, &actions);
  vnp_dbus.dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &hints);
  vnp_dbus.dbus_message_iter_open_container(&hints, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  const char* key = "urgency";
  vnp_dbus.dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  vnp_dbus.dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "y", &value);
  vnp_dbus.dbus_message_iter_append_basic(&value, DBUS_TYPE_BYTE, &kUrgencyNormal);
  // Containers close from the inside out; the outer iterator may not be used while an inner one is
  // open.
  vnp_dbus.dbus_message_iter_close_container(&entry, &value);
  vnp_dbus.dbus_message_iter_close_container(&hints, &entry);
  vnp_dbus.dbus_message_iter_close_container(&it, &hints);
  const dbus_int32_t timeout = kServerTimeout;
  vnp_dbus.dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &timeout);
  return call;
}

}  // namespace

int64_t vnp_bus_notify(const char16_t* title, const char16_t* body, uint32_t replaces) {
  DBusConnection* c = vnp_shell_bus();
  if (c == nullptr || !vnp_dbus.dbus_bus_name_has_owner(c, kServer, nullptr)) return -1;
  const bool markup = reads_markup(c);
  char* summary = vnp_utf8_from_utf16(title);
  char* text = vnp_utf8_from_utf16(body);
  // Null here means either that no escaping was needed or that memory ran out; the test below
  // tells them apart by the markup flag.
  char* shown = text != nullptr && markup ? escaped(text) : nullptr;
  int64_t id = -1;
  if (summary != nullptr && text != nullptr && (shown != nullptr || !markup)) {
    DBusMessage* reply = vnp_shell_call(c, notify_call(summary, markup ? shown : text, replaces));
    dbus_uint32_t got = 0;
    // A reply that doesn't hold an unsigned id leaves the result at -1.
    if (reply != nullptr && vnp_dbus.dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &got, DBUS_TYPE_INVALID))
      id = got;
    if (reply != nullptr) vnp_dbus.dbus_message_unref(reply);
  }
  free(summary);
  free(text);
  free(shown);
  return id;
}
