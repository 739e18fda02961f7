// The X CLIPBOARD selection.  Reading asks the owner for its TARGETS and
// then for the best text it offers, taking large answers in INCR pieces;
// the thread's messages keep running meanwhile, since the owner may be one
// of its own windows.  Writing owns the selection through a hidden window
// of the thread that answers every request until another program takes it,
// and hands the text to a clipboard manager when the thread's last window
// goes, so that it outlives them.
//
// The process's exit hands it over too, when a window of ours still owns
// the selection then: the thread that owns it may be running on or may be
// the one exiting, so the exit neither reads that thread's connection nor
// waits for it.  It copies the text under the lock every owner changes it
// under, takes the selection on a connection of its own and answers the
// manager there, within the same time limit.

#include <cstdlib>
#include <cstring>

#include "desktop/x11.h"
#include "platform/clock.h"
#include "platform/poll.h"
#include "platform/process.h"

namespace {

// An owner silent for longer between two steps of its answer is gone or
// stuck.  On a busy desktop an owner that is well can miss a second: a
// large text comes in hundreds of pieces, each a step of the owner's.
constexpr int64_t kOwnerWaitMs = 5000;
// A manager reads every target before it answers, and on a busy desktop
// (a login, many programs starting) that takes seconds.  Only a program
// that closes or exits owning the clipboard waits, and only while a
// manager runs; giving up early loses the text.
constexpr int64_t kManagerWaitMs = 5000;
constexpr size_t kChunk = 256 * 1024;    // INCR pieces; a larger answer goes in them
constexpr int kSends = 16;               // INCR answers in flight at once
constexpr int64_t kStaleSendMs = 10000;  // a requestor that stopped reading

enum clip_atom : int { CLIPBOARD, TARGETS, INCR, MANAGER, SAVE_TARGETS, UTF8, TEXT_PLAIN, PROPERTY, RTF, ATOM_COUNT };
const char* const kAtomNames[ATOM_COUNT] = {
    "CLIPBOARD",    "TARGETS", "INCR", "CLIPBOARD_MANAGER", "SAVE_TARGETS", "UTF8_STRING", "text/plain;charset=utf-8",
    "VN_CLIPBOARD", "text/rtf"};

// The text targets read and offered, best first.
struct text_target {
  int atom;  // clip_atom, or -1 for STRING
  bool latin1;
};
const text_target kTextTargets[] = {{UTF8, false}, {TEXT_PLAIN, false}, {-1, true}};

// An answer going out in INCR pieces.
struct outgoing {
  Window requestor;  // None: the slot is free
  Atom property, type;
  char* data;
  size_t size, offset;
  bool ended;  // the empty piece that ends it was written
  int64_t moved;
};

// The answer being waited for.
struct incoming {
  Atom target;
  bool done, refused, failed, incr, moved;
  Atom type;
  int format;
  vnp_x11_answer answer;
};

}  // namespace

struct vnp_x11_clip {
  Window window;
  Atom atoms[ATOM_COUNT];
  char* text;  // what we own, UTF-8
  size_t size;
  char* rtf;  // offered beside the text, or null
  size_t rtf_size;
  bool owned;
  bool saved;  // the clipboard manager took the text
  outgoing sends[kSends];
  incoming* in;
};

namespace {

// The clipboard whose window took the selection last, for the hand-over at
// exit.  Its text, rtf and owned flag change only under the lock; its own
// thread reads them without it.
constinit vnp_mutex g_owner_lock{};
constinit vnp_x11_clip* g_owner = nullptr;
// The process that owned it: a forked child that exits hands nothing over.
constinit int64_t g_owner_pid = 0;
constinit std::atomic<bool> g_exit_hook{false};

bool usable(const vnp_x11_thread* xt) { return xt != nullptr && !xt->d.lost.load(); }

Atom target_atom(const vnp_x11_clip* c, const text_target& t) { return t.atom < 0 ? XA_STRING : c->atoms[t.atom]; }

vnp_x11_clip* clip_of(vnp_x11_thread* xt) {
  if (xt->clip != nullptr) return xt->clip;
  auto* c = static_cast<vnp_x11_clip*>(calloc(1, sizeof(vnp_x11_clip)));
  if (c == nullptr) return nullptr;
  Display* dpy = xt->d.dpy;
  if (!vnp_x.XInternAtoms(dpy, const_cast<char**>(kAtomNames), ATOM_COUNT, False, c->atoms)) {
    free(c);
    return nullptr;
  }
  XSetWindowAttributes a{};
  a.event_mask = PropertyChangeMask;
  a.override_redirect = True;
  c->window = vnp_x.XCreateWindow(dpy, xt->d.root, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                  CWEventMask | CWOverrideRedirect, &a);
  if (c->window == None) {
    free(c);
    return nullptr;
  }
  xt->clip = c;
  return c;
}

// ---- Answering requests ----

void send_free(outgoing* s) {
  free(s->data);
  *s = {};
}

outgoing* send_slot(vnp_x11_clip* c) {
  const int64_t now = vnp_desk_now();
  for (outgoing& s : c->sends) {
    if (s.requestor != None && now - s.moved > kStaleSendMs) send_free(&s);
    if (s.requestor == None) return &s;
  }
  return nullptr;
}

// The text as a target wants it: a new copy, Latin-1 with '?' for what
// Latin-1 lacks.
char* text_as(const vnp_x11_clip* c, bool latin1, size_t* size) {
  auto* out = static_cast<char*>(malloc(c->size + 1));
  if (out == nullptr) return nullptr;
  if (!latin1) {
    memcpy(out, c->text, c->size);
    *size = c->size;
    return out;
  }
  size_t n = 0;
  for (size_t i = 0; i < c->size;) {
    const auto b = static_cast<uint8_t>(c->text[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    const uint32_t cp =
        len == 2 && i + 1 < c->size ? (b & 0x1Fu) << 6 | (static_cast<uint8_t>(c->text[i + 1]) & 0x3Fu) : b;
    out[n++] = len == 1 || (len == 2 && cp <= 0xFF) ? static_cast<char>(cp) : '?';
    i += len;
  }
  *size = n;
  return out;
}

// Puts one target's bytes (taken over) into the requestor's property, whole
// or as INCR.
bool answer_bytes(vnp_x11_thread* xt, vnp_x11_clip* c, const XSelectionRequestEvent& r, Atom property, char* data,
                  size_t size) {
  if (data == nullptr) return false;
  Display* dpy = xt->d.dpy;
  const size_t limit = static_cast<size_t>(vnp_x.XMaxRequestSize(dpy)) * 4 - 64;
  if (size <= kChunk && size <= limit) {
    vnp_x.XChangeProperty(dpy, r.requestor, property, r.target, 8, PropModeReplace,
                          reinterpret_cast<unsigned char*>(data), static_cast<int>(size));
    free(data);
    return true;
  }
  outgoing* s = send_slot(c);
  if (s == nullptr) {
    free(data);
    return false;
  }
  *s = {r.requestor, property, r.target, data, size, 0, false, vnp_desk_now()};
  // The requestor deleting the property asks for the next piece.
  vnp_x.XSelectInput(dpy, r.requestor, PropertyChangeMask | StructureNotifyMask);
  const long total = static_cast<long>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size);  // a lower bound
  vnp_x.XChangeProperty(dpy, r.requestor, property, c->atoms[INCR], 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&total), 1);
  return true;
}

bool answer_text(vnp_x11_thread* xt, vnp_x11_clip* c, const XSelectionRequestEvent& r, Atom property, bool latin1) {
  size_t size = 0;
  char* data = text_as(c, latin1, &size);
  return answer_bytes(xt, c, r, property, data, size);
}

bool answer_rtf(vnp_x11_thread* xt, vnp_x11_clip* c, const XSelectionRequestEvent& r, Atom property) {
  auto* data = static_cast<char*>(malloc(c->rtf_size + 1));
  if (data != nullptr) memcpy(data, c->rtf, c->rtf_size);
  return answer_bytes(xt, c, r, property, data, c->rtf_size);
}

void on_request(vnp_x11_thread* xt, vnp_x11_clip* c, const XSelectionRequestEvent& r) {
  // Clients of old name no property: the target's own name is used then.
  const Atom property = r.property != None ? r.property : r.target;
  bool given = false;
  if (r.selection == c->atoms[CLIPBOARD] && c->owned) {
    if (r.target == c->atoms[TARGETS]) {
      Atom list[2 + sizeof kTextTargets / sizeof kTextTargets[0]];
      int n = 0;
      list[n++] = c->atoms[TARGETS];
      if (c->rtf != nullptr) list[n++] = c->atoms[RTF];
      for (const text_target& t : kTextTargets) list[n++] = target_atom(c, t);
      vnp_x.XChangeProperty(xt->d.dpy, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list), n);
      given = true;
    }
    if (!given && c->rtf != nullptr && r.target == c->atoms[RTF]) given = answer_rtf(xt, c, r, property);
    for (const text_target& t : kTextTargets)
      if (!given && r.target == target_atom(c, t)) given = answer_text(xt, c, r, property, t.latin1);
  }
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = r.requestor;
  reply.xselection.selection = r.selection;
  reply.xselection.target = r.target;
  reply.xselection.property = given ? property : None;
  reply.xselection.time = r.time;
  vnp_x.XSendEvent(xt->d.dpy, r.requestor, False, NoEventMask, &reply);
  vnp_x.XFlush(xt->d.dpy);
}

// The requestor took a piece: the next one, or the empty one that ends it.
bool on_piece_taken(vnp_x11_thread* xt, vnp_x11_clip* c, const XPropertyEvent& e) {
  for (outgoing& s : c->sends) {
    if (s.requestor != e.window || s.property != e.atom) continue;
    if (s.ended) {
      send_free(&s);
      return true;
    }
    const size_t n = s.size - s.offset < kChunk ? s.size - s.offset : kChunk;
    vnp_x.XChangeProperty(xt->d.dpy, s.requestor, s.property, s.type, 8, PropModeReplace,
                          reinterpret_cast<unsigned char*>(s.data + s.offset), static_cast<int>(n));
    s.offset += n;
    s.ended = n == 0;
    s.moved = vnp_desk_now();
    vnp_x.XFlush(xt->d.dpy);
    if (s.ended) send_free(&s);
    return true;
  }
  return false;
}

// ---- Reading another program's answer ----

// Takes our property (and deletes it), appending what it holds; false when
// it cannot be read or the text grows too long.
bool take_property(vnp_x11_thread* xt, vnp_x11_clip* c, incoming* in, size_t* added) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const size_t before = in->answer.size;
  const long room = static_cast<long>((kClipAnswerMax - before) / 4 + 1);
  if (vnp_x.XGetWindowProperty(xt->d.dpy, c->window, c->atoms[PROPERTY], 0, room, True, AnyPropertyType, &type, &format,
                               &n, &after, &data) != Success)
    return false;
  const bool ok = after == 0 && vnp_x11_answer_add(&in->answer, data, n, format);
  if (data != nullptr) vnp_x.XFree(data);
  if (in->type == None || type != c->atoms[INCR]) in->type = type;
  in->format = format;
  *added = in->answer.size - before;
  return ok;
}

void on_notify(vnp_x11_thread* xt, vnp_x11_clip* c, const XSelectionEvent& e) {
  if (e.selection == c->atoms[MANAGER]) {
    c->saved = true;
    return;
  }
  incoming* in = c->in;
  if (in == nullptr || in->done || e.selection != c->atoms[CLIPBOARD] || e.target != in->target) return;
  in->moved = true;
  if (e.property == None) {
    in->refused = in->done = true;
    return;
  }
  size_t added = 0;
  if (!take_property(xt, c, in, &added)) {
    in->failed = in->done = true;
  } else if (in->type == c->atoms[INCR]) {
    // The pieces follow as new values of the property; its deletion asked
    // for the first.
    in->incr = true;
    vnp_x11_answer_await_pieces(&in->answer);
    in->type = None;
  } else {
    in->done = true;
  }
}

void on_piece(vnp_x11_thread* xt, vnp_x11_clip* c) {
  incoming* in = c->in;
  if (in == nullptr || !in->incr || in->done) return;
  in->moved = true;
  size_t added = 0;
  if (!take_property(xt, c, in, &added))
    in->failed = in->done = true;
  else if (added == 0)
    in->done = true;
}

bool arrived(void* arg) {
  const auto* in = static_cast<const incoming*>(arg);
  return in->done || in->moved;
}

// Asks the owner for a target: 1 with its answer in `in`, 0 refused, -1
// when no answer came in time or it could not be read.
int request(vnp_x11_thread* xt, vnp_x11_clip* c, incoming* in, Atom target) {
  free(in->answer.data);
  *in = {};
  in->target = target;
  c->in = in;
  vnp_x.XConvertSelection(xt->d.dpy, c->atoms[CLIPBOARD], target, c->atoms[PROPERTY], c->window, CurrentTime);
  vnp_x.XFlush(xt->d.dpy);
  // Each piece of an INCR answer starts the owner's time again.
  int waited = 1;
  while (!in->done && waited == 1 && usable(xt)) {
    in->moved = false;
    waited = vnp_desk_modal(arrived, in, kOwnerWaitMs);
  }
  c->in = nullptr;
  if (!in->done || in->failed) return -1;
  return in->refused ? 0 : 1;
}

// The text target to ask for from a TARGETS answer; null when it names none.
const text_target* pick(const vnp_x11_clip* c, const incoming& targets) {
  const auto* list = reinterpret_cast<const long*>(targets.answer.data);
  const size_t n = targets.format == 32 && targets.type == XA_ATOM ? targets.answer.size / sizeof(long) : 0;
  for (const text_target& t : kTextTargets)
    for (size_t i = 0; i < n; i++)
      if (static_cast<Atom>(list[i]) == target_atom(c, t)) return &t;
  return nullptr;
}

int read_owner(vnp_x11_thread* xt, vnp_x11_clip* c, char16_t** text, int32_t* length) {
  incoming in{};
  int got = request(xt, c, &in, c->atoms[TARGETS]);
  const text_target* chosen = got == 1 ? pick(c, in) : nullptr;
  int result = got < 0 ? VNP_CLIP_FAILED : VNP_CLIP_NONE;
  if (got == 1 && chosen != nullptr) {
    got = request(xt, c, &in, target_atom(c, *chosen));
    result = got < 0    ? VNP_CLIP_FAILED
             : got == 0 ? VNP_CLIP_NONE
                        : vnp_x11_answer_text(in.answer.data, in.answer.size, chosen->latin1, text, length);
  } else if (got == 0) {
    // An owner that lists nothing may still answer a text target.
    for (const text_target& t : kTextTargets) {
      got = request(xt, c, &in, target_atom(c, t));
      if (got == 0) continue;
      result = got < 0 ? VNP_CLIP_FAILED : vnp_x11_answer_text(in.answer.data, in.answer.size, t.latin1, text, length);
      break;
    }
  }
  free(in.answer.data);
  return result;
}

}  // namespace

int vnp_x11_clipboard_read(vnp_desk_thread* t, char16_t** text, int32_t* length) {
  auto* xt = static_cast<vnp_x11_thread*>(t->backend);
  if (!usable(xt)) return VNP_CLIP_FAILED;
  vnp_x11_clip* c = clip_of(xt);
  // One read at a time on a thread: a second one from a message run while
  // the first waits fails rather than taking its answer.
  if (c == nullptr || c->in != nullptr) return VNP_CLIP_FAILED;
  const Window owner = vnp_x.XGetSelectionOwner(xt->d.dpy, c->atoms[CLIPBOARD]);
  if (owner == None) return VNP_CLIP_NONE;
  if (owner == c->window && c->owned) return vnp_x11_answer_text(c->text, c->size, false, text, length);
  return read_owner(xt, c, text, length);
}

int vnp_x11_clipboard_read_rtf(vnp_desk_thread* t, char** rtf, size_t* size) {
  auto* xt = static_cast<vnp_x11_thread*>(t->backend);
  if (!usable(xt)) return VNP_CLIP_FAILED;
  vnp_x11_clip* c = clip_of(xt);
  if (c == nullptr || c->in != nullptr) return VNP_CLIP_FAILED;
  const Window owner = vnp_x.XGetSelectionOwner(xt->d.dpy, c->atoms[CLIPBOARD]);
  const char* data = nullptr;
  size_t n = 0;
  incoming in{};
  if (owner == c->window && c->owned) {
    data = c->rtf;
    n = c->rtf_size;
  } else if (owner != None && request(xt, c, &in, c->atoms[TARGETS]) == 1) {
    // Only an owner that lists it is asked for it.
    const auto* list = reinterpret_cast<const long*>(in.answer.data);
    const size_t count = in.format == 32 && in.type == XA_ATOM ? in.answer.size / sizeof(long) : 0;
    bool offered = false;
    for (size_t i = 0; i < count; i++) offered |= static_cast<Atom>(list[i]) == c->atoms[RTF];
    if (offered && request(xt, c, &in, c->atoms[RTF]) == 1) {
      data = in.answer.data;
      n = in.answer.size;
    }
  }
  int result = VNP_CLIP_NONE;
  if (data != nullptr) {
    auto* copy = static_cast<char*>(malloc(n + 1));
    result = copy != nullptr ? VNP_CLIP_OK : VNP_CLIP_FAILED;
    if (copy != nullptr) {
      memcpy(copy, data, n);
      copy[n] = 0;
      *rtf = copy;
      *size = n;
    }
  }
  free(in.answer.data);
  return result;
}

namespace {

// ---- Owning the selection ----

// The new text (and RTF, or null) becomes ours; both are taken over.
void own_text(vnp_x11_clip* c, char* utf8, char* rtf, size_t rtf_size) {
  vnp_lock_guard hold(&g_owner_lock);
  free(c->text);
  free(c->rtf);
  c->text = utf8;
  c->size = strlen(utf8);
  c->rtf = rtf;
  c->rtf_size = rtf_size;
  c->owned = true;
  g_owner = c;
  g_owner_pid = vnp_process_id();
}

void disowned(vnp_x11_clip* c) {
  vnp_lock_guard hold(&g_owner_lock);
  c->owned = false;
  if (g_owner == c) g_owner = nullptr;
}

// ---- Handing over to a clipboard manager ----

// Asks the manager, when one runs, to take what we own: it asks for our
// targets and takes them, then answers (on_notify sets `saved`).  False
// when there is nothing to wait for.
bool ask_manager(vnp_x11_thread* xt, vnp_x11_clip* c) {
  Display* dpy = xt->d.dpy;
  if (!c->owned || vnp_x.XGetSelectionOwner(dpy, c->atoms[MANAGER]) == None) return false;
  c->saved = false;
  vnp_x.XConvertSelection(dpy, c->atoms[MANAGER], c->atoms[SAVE_TARGETS], None, c->window, CurrentTime);
  vnp_x.XFlush(dpy);
  return true;
}

void clip_free(vnp_x11_thread* xt, vnp_x11_clip* c) {
  disowned(c);
  if (usable(xt)) {
    vnp_x.XDestroyWindow(xt->d.dpy, c->window);
    vnp_x.XFlush(xt->d.dpy);
  }
  for (outgoing& s : c->sends) send_free(&s);
  free(c->text);
  free(c->rtf);
  free(c);
  xt->clip = nullptr;
}

// Answers the selection's requests on a connection with no windows of its
// own until the manager says it took the text, or the time is up.
void serve_manager(vnp_x11_thread* xt, vnp_x11_clip* c) {
  const int64_t deadline = vnp_tick_ms() + kManagerWaitMs;
  while (!c->saved && usable(xt)) {
    while (vnp_x.XPending(xt->d.dpy) > 0) {
      XEvent ev;
      vnp_x.XNextEvent(xt->d.dpy, &ev);
      vnp_x11_clipboard_event(xt, ev);
    }
    const int64_t left = deadline - vnp_tick_ms();
    if (c->saved || left <= 0) break;
    vnp_poll_readable(ConnectionNumber(xt->d.dpy), left);
  }
}

void hand_over_at_exit() {
  char *text = nullptr, *rtf = nullptr;
  size_t rtf_size = 0;
  Window window = None;
  {
    vnp_lock_guard hold(&g_owner_lock);
    const vnp_x11_clip* owner = g_owner;
    if (owner == nullptr || !owner->owned || g_owner_pid != vnp_process_id()) return;
    text = strdup(owner->text);
    rtf = owner->rtf != nullptr ? static_cast<char*>(malloc(owner->rtf_size + 1)) : nullptr;
    if (rtf != nullptr) memcpy(rtf, owner->rtf, owner->rtf_size);
    rtf_size = rtf != nullptr ? owner->rtf_size : 0;
    window = owner->window;
  }
  vnp_x11_thread xt{};
  vnp_x11_clip* c = text != nullptr && vnp_x11_display_open(&xt.d) ? clip_of(&xt) : nullptr;
  if (c == nullptr) {
    free(text);
    free(rtf);
    if (xt.d.dpy != nullptr) vnp_x11_display_close(&xt.d);
    return;
  }
  Display* dpy = xt.d.dpy;
  // Only what is still ours goes, and only to a manager: the selection moves
  // to this connection's window without a word to the thread that had it.
  if (vnp_x.XGetSelectionOwner(dpy, c->atoms[CLIPBOARD]) == window &&
      vnp_x.XGetSelectionOwner(dpy, c->atoms[MANAGER]) != None) {
    vnp_x.XSetSelectionOwner(dpy, c->atoms[CLIPBOARD], c->window, CurrentTime);
    if (vnp_x.XGetSelectionOwner(dpy, c->atoms[CLIPBOARD]) == c->window) {
      own_text(c, text, rtf, rtf_size);
      text = rtf = nullptr;
      if (ask_manager(&xt, c)) serve_manager(&xt, c);
    }
  }
  free(text);
  free(rtf);
  clip_free(&xt, c);
  vnp_x11_display_close(&xt.d);
}

}  // namespace

bool vnp_x11_clipboard_write_rtf(vnp_desk_thread* t, const char16_t* text, int32_t, const char* rtf, size_t size) {
  auto* xt = static_cast<vnp_x11_thread*>(t->backend);
  if (!usable(xt)) return false;
  vnp_x11_clip* c = clip_of(xt);
  if (c == nullptr) return false;
  char* utf8 = vnp_utf8_from_utf16(text);
  char* copy = rtf != nullptr ? static_cast<char*>(malloc(size + 1)) : nullptr;
  if (utf8 == nullptr || (rtf != nullptr && copy == nullptr)) {
    free(utf8);
    free(copy);
    return false;
  }
  if (copy != nullptr) memcpy(copy, rtf, size);
  vnp_x.XSetSelectionOwner(xt->d.dpy, c->atoms[CLIPBOARD], c->window, CurrentTime);
  if (vnp_x.XGetSelectionOwner(xt->d.dpy, c->atoms[CLIPBOARD]) != c->window) {
    free(utf8);
    free(copy);
    return false;
  }
  own_text(c, utf8, copy, copy != nullptr ? size : 0);
  // The text outlives the process too, however it ends its windows.
  if (!g_exit_hook.exchange(true)) atexit(hand_over_at_exit);
  return true;
}

bool vnp_x11_clipboard_write(vnp_desk_thread* t, const char16_t* text, int32_t length) {
  return vnp_x11_clipboard_write_rtf(t, text, length, nullptr, 0);
}

bool vnp_x11_clipboard_event(vnp_x11_thread* xt, XEvent& ev) {
  vnp_x11_clip* c = xt->clip;
  if (c == nullptr) return false;
  switch (ev.type) {
    case SelectionRequest:
      if (ev.xselectionrequest.owner != c->window) return false;
      on_request(xt, c, ev.xselectionrequest);
      return true;
    case SelectionClear:
      if (ev.xselectionclear.window != c->window) return false;
      if (ev.xselectionclear.selection == c->atoms[CLIPBOARD]) disowned(c);
      return true;
    case SelectionNotify:
      if (ev.xselection.requestor != c->window) return false;
      on_notify(xt, c, ev.xselection);
      return true;
    case PropertyNotify:
      if (ev.xproperty.window == c->window) {
        if (ev.xproperty.state == PropertyNewValue && ev.xproperty.atom == c->atoms[PROPERTY]) on_piece(xt, c);
        return true;
      }
      return ev.xproperty.state == PropertyDelete && on_piece_taken(xt, c, ev.xproperty);
    case DestroyNotify:
      for (outgoing& s : c->sends)
        if (s.requestor == ev.xdestroywindow.window) send_free(&s);
      return false;
    default: return false;
  }
}

void vnp_x11_clipboard_close(vnp_x11_thread* xt) {
  vnp_x11_clip* c = xt->clip;
  if (c == nullptr) return;
  // A clipboard manager keeps the text once we are gone.
  if (usable(xt) && ask_manager(xt, c))
    vnp_x11_wait_until(
        xt, [](vnp_x11_window*, void* arg) { return static_cast<vnp_x11_clip*>(arg)->saved; }, nullptr, c,
        kManagerWaitMs);
  clip_free(xt, c);
}
