// The file chooser: the desktop's own through the desktop portal's
// FileChooser (the answer comes as a signal on the session bus while the
// thread's messages keep running), or zenity where no portal offers one,
// started with an argument vector and read while the thread's messages
// keep running.  The owner takes no input meanwhile.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/backend.h"
#include "platform/command.h"
#include "platform/dbus_api.h"
#include "platform/process.h"
#include "platform/session_bus.h"

namespace {

// Asks the user for one path, through the portal first and through zenity only if the portal could
// not take the request. Both ways wait in vnp_desk_modal with a done function: portal_done looks
// at a flag that on_response sets from the bus, while output_ended itself drains the child's pipe.
// Internally -2 means that this chooser could not be asked, which moves vnp_file_dialog on to the
// next one; 1, 0 and -1 are final. A chosen path ends up as UTF-16 with its length.
constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kFileChooser[] = "org.freedesktop.portal.FileChooser";
constexpr char kRequest[] = "org.freedesktop.portal.Request";
constexpr int kCallTimeoutMs = 5000;  // the portal answers the call at once; the user answers later
constexpr size_t kMaxOutput = 1 << 20;

// What each mode asks of the portal and of zenity.
struct mode_look {
  // The portal has no method for folders: mode 3 calls OpenFile too and sets the directory option.
  const char* method;
  const char* title;  // when the caller gives none
  bool directory;
  const char* zenity[2];
};
// Indexed by mode - 1, so vnp_file_dialog must have checked for 1 to 3 before either chooser looks
// here.
constexpr mode_look kModes[] = {
    {"OpenFile", "Open", false, {nullptr, nullptr}},
    {"SaveFile", "Save As", false, {"--save", "--confirm-overwrite"}},
    {"OpenFile", "Select Folder", true, {"--directory", nullptr}},
};

// Borrows the caller's strings for the length of the call. title, label and pattern may each be
// null; without a pattern no filters are sent at all.
struct request {
  int32_t mode;
  const char *title, *label, *pattern;
  vnp_hwnd owner;
};

// A file URI as a path; false for anything but one local file.
bool path_of_uri(const char* uri, char16_t** path, int32_t* length) {
  // The host name lets a URI that names this machine be told from one that names another; null is
  // passed when the name cannot be read.
  char host[256];
  const bool named = vnp_host_name(host, sizeof host);
  vnp_drop* d = vnp_drop_from_uri_list(uri, strlen(uri), named ? host : nullptr);
  int32_t n = 0;
  const char16_t* p = vnp_drop_count(d) == 1 ? vnp_drop_path(d, 0, &n) : nullptr;
  // The path belongs to the drop object, which is finished below, so the caller gets its own copy
  // with a terminator that length does not count.
  auto* copy = p != nullptr ? static_cast<char16_t*>(malloc((static_cast<size_t>(n) + 1) * sizeof(char16_t))) : nullptr;
  if (copy != nullptr) {
    memcpy(copy, p, static_cast<size_t>(n) * sizeof(char16_t));
    copy[n] = 0;
    *path = copy;
    *length = n;
  }
  vnp_drop_finish(d);
  return copy != nullptr;
}

// ---- The portal ----

struct portal_wait {
  char path[512];
  bool done;
  uint32_t response;
  char* uri;  // the first chosen
};

// Finds results["uris"][0].
void read_uris(DBusMessageIter* dict, portal_wait* w) {
  DBusMessageIter entry, value, list;
  for (; vnp_dbus.dbus_message_iter_get_arg_type(dict) == DBUS_TYPE_DICT_ENTRY; vnp_dbus.dbus_message_iter_next(dict)) {
    vnp_dbus.dbus_message_iter_recurse(dict, &entry);
    const char* key = nullptr;
    if (vnp_dbus.dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
    vnp_dbus.dbus_message_iter_get_basic(&entry, &key);
    // Other keys of the results are skipped; for this one the iterator moves on from the key to
    // its variant.
    if (strcmp(key, "uris") != 0 || !vnp_dbus.dbus_message_iter_next(&entry)) continue;
    vnp_dbus.dbus_message_iter_recurse(&entry, &value);
    if (vnp_dbus.dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_ARRAY) continue;
    vnp_dbus.dbus_message_iter_recurse(&value, &list);
    const char* uri = nullptr;
    if (vnp_dbus.dbus_message_iter_get_arg_type(&list) != DBUS_TYPE_STRING) continue;
    vnp_dbus.dbus_message_iter_get_basic(&list, &uri);
    // The string belongs to the message and so is copied; a repeated key replaces the earlier copy
    // instead of leaking it.
    free(w->uri);
    w->uri = strdup(uri);
  }
}

DBusHandlerResult on_response(DBusConnection*, DBusMessage* m, void* arg) {
  auto* w = static_cast<portal_wait*>(arg);
  // The filter sees the connection's other messages too, so whatever is not the response to this
  // very request is passed on untouched.
  if (w->done || !vnp_dbus.dbus_message_is_signal(m, kRequest, "Response") ||
      !vnp_dbus.dbus_message_has_path(m, w->path))
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  DBusMessageIter it, dict;
  // Starts as a failure, so a signal without the expected number does not read as 0, which is
  // success.
  w->response = 2;
  if (vnp_dbus.dbus_message_iter_init(m, &it) && vnp_dbus.dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_UINT32) {
    vnp_dbus.dbus_message_iter_get_basic(&it, &w->response);
    if (vnp_dbus.dbus_message_iter_next(&it) && vnp_dbus.dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
      vnp_dbus.dbus_message_iter_recurse(&it, &dict);
      read_uris(&dict, w);
    }
  }
  w->done = true;
  return DBUS_HANDLER_RESULT_HANDLED;
}

bool portal_done(void* arg) { return static_cast<portal_wait*>(arg)->done; }

// One a{sv} entry whose value is a basic type.
void add_option(DBusMessageIter* dict, const char* key, int type, const char* signature, const void* value) {
  DBusMessageIter entry, variant;
  vnp_dbus.dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  vnp_dbus.dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  vnp_dbus.dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
  vnp_dbus.dbus_message_iter_append_basic(&variant, type, value);
  vnp_dbus.dbus_message_iter_close_container(&entry, &variant);
  vnp_dbus.dbus_message_iter_close_container(dict, &entry);
}

// One filter (label, [(0, glob)...]) of the globs in a ';'-separated list.
void add_filter(DBusMessageIter* filters, const char* label, const char* pattern) {
  DBusMessageIter filter, globs, glob;
  vnp_dbus.dbus_message_iter_open_container(filters, DBUS_TYPE_STRUCT, nullptr, &filter);
  vnp_dbus.dbus_message_iter_append_basic(&filter, DBUS_TYPE_STRING, &label);
  vnp_dbus.dbus_message_iter_open_container(&filter, DBUS_TYPE_ARRAY, "(us)", &globs);
  // strtok_r writes into its input, hence the copy. It also skips empty pieces: "*.png;;*.jpg"
  // gives two globs.
  char* copy = strdup(pattern);
  char* save = nullptr;
  for (char* g = copy != nullptr ? strtok_r(copy, ";", &save) : nullptr; g != nullptr;
       g = strtok_r(nullptr, ";", &save)) {
    const uint32_t kind = 0;  // a glob, not a MIME type
    vnp_dbus.dbus_message_iter_open_container(&globs, DBUS_TYPE_STRUCT, nullptr, &glob);
    vnp_dbus.dbus_message_iter_append_basic(&glob, DBUS_TYPE_UINT32, &kind);
    vnp_dbus.dbus_message_iter_append_basic(&glob, DBUS_TYPE_STRING, &g);
    vnp_dbus.dbus_message_iter_close_container(&globs, &glob);
  }
  free(copy);
  vnp_dbus.dbus_message_iter_close_container(&filter, &globs);
  vnp_dbus.dbus_message_iter_close_container(filters, &filter);
}

// Builds the call with the signature (s, s, a{sv}): parent window, title, options. The caller owns
// the message and must unreference it; null means it could not be created.
DBusMessage* portal_call(const request& r, const char* token) {
  const mode_look& m = kModes[r.mode - 1];
  DBusMessage* call = vnp_dbus.dbus_message_new_method_call(kPortal, kPortalPath, kFileChooser, m.method);
  if (call == nullptr) return nullptr;
  // Stays empty when the owner has no native window; the portal then shows its dialog without a
  // parent.
  char parent[64] = "";
  vnp_native_window native{};
  if (vnp_window_native(r.owner, &native))
    snprintf(parent, sizeof parent, "x11:%llx", static_cast<unsigned long long>(native.window));
  const char* p = parent;
  const char* title = r.title != nullptr ? r.title : m.title;
  DBusMessageIter it, dict, variant, filters;
  vnp_dbus.dbus_message_iter_init_append(call, &it);
  vnp_dbus.dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &p);
  vnp_dbus.dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &title);
  vnp_dbus.dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
  // The token becomes the last part of the request's path, which is how ask_portal can know that
  // path in advance.
  add_option(&dict, "handle_token", DBUS_TYPE_STRING, "s", &token);
  const dbus_bool_t yes = TRUE;
  add_option(&dict, "modal", DBUS_TYPE_BOOLEAN, "b", &yes);
  if (m.directory) add_option(&dict, "directory", DBUS_TYPE_BOOLEAN, "b", &yes);
  if (r.pattern != nullptr) {
    // The filters are an array of structures, not a basic type, so add_option cannot write them
    // and the entry is built by hand.
    DBusMessageIter entry;
    const char* key = "filters";
    vnp_dbus.dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    vnp_dbus.dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    vnp_dbus.dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "a(sa(us))", &variant);
    vnp_dbus.dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "(sa(us))", &filters);
    add_filter(&filters, r.label != nullptr ? r.label : "Files", r.pattern);
    add_filter(&filters, "All files", "*");
    vnp_dbus.dbus_message_iter_close_container(&variant, &filters);
    vnp_dbus.dbus_message_iter_close_container(&entry, &variant);
    vnp_dbus.dbus_message_iter_close_container(&dict, &entry);
  }
  vnp_dbus.dbus_message_iter_close_container(&it, &dict);
  return call;
}

// 1, 0 or -1 as vnp_file_dialog; -2 when there is no portal to ask.
int32_t ask_portal(const request& r, char16_t** path, int32_t* length) {
  DBusConnection* c = vnp_bus_connection();
  if (c == nullptr || !vnp_dbus.dbus_bus_name_has_owner(c, kPortal, nullptr)) return -2;
  static constinit int s_serial = 0;  // tokens differ between calls, on any thread
  char token[64], sender[256], rule[768];
  snprintf(token, sizeof token, "vn%d_%d", static_cast<int>(vnp_process_id()),
           __atomic_add_fetch(&s_serial, 1, __ATOMIC_RELAXED));
  // The request's path follows from our name and the token; listening
  // before the call misses nothing.
  snprintf(sender, sizeof sender, "%s", vnp_dbus.dbus_bus_get_unique_name(c) + 1);
  for (char* s = sender; *s != '\0'; s++)
    if (*s == '.') *s = '_';
  auto* w = static_cast<portal_wait*>(calloc(1, sizeof(portal_wait)));
  // Gives -1 and not -2, so running out of memory does not start zenity.
  if (w == nullptr) return -1;
  snprintf(w->path, sizeof w->path, "%s/request/%s/%s", kPortalPath, sender, token);
  snprintf(rule, sizeof rule, "type='signal',interface='%s',member='Response',path='%s'", kRequest, w->path);
  vnp_dbus.dbus_bus_add_match(c, rule, nullptr);
  vnp_dbus.dbus_connection_add_filter(c, on_response, w, nullptr);
  // Holds until the portal has accepted the request, so a call that cannot be built, an error
  // reply or a timeout leads on to zenity.
  int32_t result = -2;
  if (DBusMessage* call = portal_call(r, token)) {
    DBusError err;
    vnp_dbus.dbus_error_init(&err);
    // Blocks the thread without running its messages, for at most kCallTimeoutMs. A signal
    // arriving meanwhile is queued by libdbus, not handed to the filter, so the path can still be
    // corrected below.
    DBusMessage* reply = vnp_dbus.dbus_connection_send_with_reply_and_block(c, call, kCallTimeoutMs, &err);
    vnp_dbus.dbus_message_unref(call);
    vnp_dbus.dbus_error_free(&err);
    const char* handle = nullptr;
    // A portal without a file chooser answers with an error: zenity then.
    if (reply != nullptr &&
        vnp_dbus.dbus_message_get_args(reply, nullptr, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID)) {
      // Older portals choose the path themselves.
      if (strcmp(handle, w->path) != 0) snprintf(w->path, sizeof w->path, "%s", handle);
      const int waited = vnp_desk_modal(portal_done, w, -1, r.owner);
      // From here on the portal has taken the request, so no outcome is -2 and the user is never
      // asked a second time. Response 1 is a cancel; 0 succeeds only if the URI names one local
      // file.
      result = waited != 1 || w->response >= 2 ? -1
               : w->response == 1              ? 0
               : path_of_uri(w->uri != nullptr ? w->uri : "", path, length) ? 1
                                                                            : -1;
    }
    if (reply != nullptr) vnp_dbus.dbus_message_unref(reply);
  }
  // The filter goes before w is freed, since on_response would otherwise be called with a dangling
  // pointer. rule still holds the text it was added with, even if w->path has changed since, so
  // the removal matches.
  vnp_dbus.dbus_connection_remove_filter(c, on_response, w);
  vnp_dbus.dbus_bus_remove_match(c, rule, nullptr);
  free(w->uri);
  free(w);
  return result;
}

// ---- zenity ----

struct child_output {
  vnp_command_pipe* child;
  char* data;
  size_t size;
  bool ended;
};

// Called by vnp_desk_modal before each message and again before it sleeps, so it must not block:
// it takes what the pipe holds and returns false when there is nothing more yet.
bool output_ended(void* arg) {
  auto* o = static_cast<child_output*>(arg);
  char buf[4096];
  for (;;) {
    const int64_t n = vnp_command_read_ready(o->child, buf, sizeof buf);
    if (n > 0 && o->size + static_cast<size_t>(n) <= kMaxOutput) {
      auto* grown = static_cast<char*>(realloc(o->data, o->size + static_cast<size_t>(n) + 1));
      // The old block stays valid when realloc fails, and ask_zenity frees it.
      if (grown == nullptr) return o->ended = true;
      o->data = grown;
      memcpy(o->data + o->size, buf, static_cast<size_t>(n));
      o->size += static_cast<size_t>(n);
      continue;
    }
    if (n < 0) return false;  // nothing more yet
    return o->ended = true;  // the end, an error, or more than any path
  }
}

int32_t ask_zenity(const request& r, char16_t** path, int32_t* length) {
  const mode_look& m = kModes[r.mode - 1];
  char* title = nullptr;
  char* filter = nullptr;
  // Eight entries at most are used: the two fixed ones, two from the mode, the title, two filters
  // and the closing null.
  const char* argv[10];
  int n = 0;
  argv[n++] = "zenity";
  argv[n++] = "--file-selection";
  for (const char* a : m.zenity)
    if (a != nullptr) argv[n++] = a;
  if (r.title != nullptr && asprintf(&title, "--title=%s", r.title) > 0) argv[n++] = title;
  if (r.pattern != nullptr &&
      asprintf(&filter, "--file-filter=%s | %s", r.label != nullptr ? r.label : "Files", r.pattern) > 0) {
    // zenity separates globs by spaces: "*.png;*.jpg" labelled "Images" becomes
    // "--file-filter=Images | *.png *.jpg".
    for (char* s = filter; *s != '\0'; s++)
      if (*s == ';') *s = ' ';
    argv[n++] = filter;
    argv[n++] = "--file-filter=All files | *";
  }
  argv[n] = nullptr;
  vnp_command_pipe* child = vnp_program_open_read(argv);
  int32_t result = -1;
  if (child != nullptr) {
    child_output out{child, nullptr, 0, false};
    // The pipe's descriptor is passed along so that output from zenity also wakes the sleeping
    // loop. If the wait breaks off, the child is stopped rather than waited for, as its dialog may
    // still be open.
    const int waited = vnp_desk_modal(output_ended, &out, -1, r.owner, static_cast<int>(vnp_command_fd(child)));
    // Killed by a signal reads as neither chosen (0) nor cancelled (1).
    const int64_t code = waited == 1 ? vnp_command_close(child) : vnp_command_stop(child);
    if (waited == 1 && code == 1) result = 0;  // cancelled
    if (waited == 1 && code == 0 && out.size > 0) {
      size_t size = out.size;
      // zenity ends the path with a line feed: "/tmp/a.txt" arrives as 11 bytes and 10 are kept. A
      // line feed left inside makes the result -1, as does an empty path.
      if (out.data[size - 1] == '\n') size--;
      result = size > 0 && memchr(out.data, '\n', size) == nullptr && vnp_utf16_from_utf8(out.data, size, path, length)
                   ? 1
                   : -1;
    }
    free(out.data);
  }
  // argv points into title and filter, so they are freed only after the child has been started.
  free(title);
  free(filter);
  return child != nullptr ? result : -2;
}

}  // namespace

// Returns 1 with the path, 0 when the user cancelled and -1 on failure; path and length are to be
// read only after 1. The owner must be a top-level window.
int32_t vnp_file_dialog(vnp_hwnd owner, int32_t mode, const char* title, const char* label, const char* pattern,
                        char16_t** path, int32_t* length) {
  if (mode < 1 || mode > 3 || vnp_window_root(owner) != owner) return -1;
  const request r{mode, title, label, pattern, owner};
  int32_t result = ask_portal(r, path, length);
  if (result == -2) result = ask_zenity(r, path, length);
  // The internal -2 does not leave this function: when neither chooser could be asked, the caller
  // sees a plain failure.
  return result == -2 ? -1 : result;
}
