#!/usr/bin/python3
# A clipboard manager as the freedesktop conventions describe one: it owns
# CLIPBOARD_MANAGER and, asked to convert it to SAVE_TARGETS, reads the
# clipboard owner's TARGETS and then every target it keeps, takes the
# CLIPBOARD itself and only then answers, so that the text outlives its
# program.  It serves what it saved to anyone who asks afterwards.
#
# Prints "ready" once it owns CLIPBOARD_MANAGER, then nothing more (its
# reader may be gone).  Runs until it is stopped.
import sys

from Xlib import X, Xatom, display
from Xlib.protocol import event

d = display.Display()
root = d.screen().root
window = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent, X.InputOnly, X.CopyFromParent,
                            event_mask=X.PropertyChangeMask)


def atom(name):
    return d.intern_atom(name)


MANAGER = atom("CLIPBOARD_MANAGER")
SAVE_TARGETS = atom("SAVE_TARGETS")
CLIPBOARD = atom("CLIPBOARD")
TARGETS = atom("TARGETS")
INCR = atom("INCR")
TAKEN = atom("VN_TEST_TAKEN")
# Targets that describe the selection rather than hold its data.
NOT_DATA = {TARGETS, atom("MULTIPLE"), atom("TIMESTAMP"), SAVE_TARGETS}

window.set_selection_owner(MANAGER, X.CurrentTime)
d.flush()
if d.get_selection_owner(MANAGER) != window:
    sys.exit("another clipboard manager runs")
print("ready", flush=True)

saved = {}      # target atom -> (type atom, format, data) of what we own now
fetched = {}    # the same, being taken from the owner
asked = None    # the SAVE_TARGETS request being served
wanted = []     # targets still to fetch from the owner


def reply(request, property):
    ev = event.SelectionNotify(time=request.time, requestor=request.requestor, selection=request.selection,
                               target=request.target, property=property)
    request.requestor.send_event(ev)
    d.flush()


def fetch_next():
    global asked, saved, fetched
    if wanted:
        window.convert_selection(CLIPBOARD, wanted[0], TAKEN, X.CurrentTime)
        d.flush()
        return
    # Everything is here: the clipboard is ours, then the program hears so.
    saved, fetched = fetched, {}
    window.set_selection_owner(CLIPBOARD, X.CurrentTime)
    d.flush()
    reply(asked, asked.property if asked.property != X.NONE else asked.target)
    asked = None


def on_request(e):
    global asked
    if e.selection == MANAGER:
        if e.target != SAVE_TARGETS or asked is not None:
            reply(e, X.NONE)
            return
        asked = e
        fetched.clear()
        window.convert_selection(CLIPBOARD, TARGETS, TAKEN, X.CurrentTime)
        d.flush()
        return
    if e.selection != CLIPBOARD or not saved:
        reply(e, X.NONE)
        return
    property = e.property if e.property != X.NONE else e.target
    if e.target == TARGETS:
        e.requestor.change_property(property, Xatom.ATOM, 32, [TARGETS] + list(saved))
    elif e.target in saved:
        type, format, data = saved[e.target]
        e.requestor.change_property(property, type, format, data)
    else:
        property = X.NONE
    reply(e, property)


def on_notify(e):
    if asked is None:
        return
    got = None
    if e.property != X.NONE:
        got = window.get_full_property(TAKEN, X.AnyPropertyType)
        window.delete_property(TAKEN)
    if e.target == TARGETS:
        wanted[:] = [t for t in got.value if t not in NOT_DATA] if got is not None and got.format == 32 else []
    else:
        wanted.pop(0)
        # Pieces (INCR) are not taken: what comes whole is kept.
        if got is not None and got.property_type != INCR:
            fetched[e.target] = (got.property_type, got.format, got.value)
    fetch_next()


while True:
    e = d.next_event()
    if e.type == X.SelectionRequest:
        on_request(e)
    elif e.type == X.SelectionNotify and e.requestor == window:
        on_notify(e)
    elif e.type == X.SelectionClear and e.atom == CLIPBOARD:
        saved = {}
