#!/usr/bin/python3
# An assistive tool reading and changing edit controls through pyatspi, as a
# screen reader does; one fact per line.  The edits are the application's
# entries and password texts in the order they lie in the first frame.
#
#   edit_atspi_peer.py APP read     text, caret, words, lines, selection, extents
#   edit_atspi_peer.py APP change   sets, inserts and deletes text, moves the caret
#   edit_atspi_peer.py APP listen   prints "ready", then the text events it hears
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
import pyatspi  # noqa: E402
from gi.repository import Atspi, GLib  # noqa: E402
sys.dont_write_bytecode = True  # the shared part beside us stays as it is in the tree
from atspi_tool import PATIENCE, find_app, say  # noqa: E402

EDIT_ROLES = ("entry", "password-text")


def edits(acc, found):
    if acc.getRole().value_nick in EDIT_ROLES:
        found.append(acc)
    for child in acc:
        edits(child, found)
    return found


def states(acc):
    return ",".join(sorted(s.value_nick for s in acc.getState().getStates()))


def text_of(acc):
    return Atspi.Text.get_text(acc, 0, -1)


def read(app):
    for acc in edits(app[0], []):
        say("edit", acc.getRole().value_nick, states(acc))
        say("interfaces", ",".join(sorted(acc.get_interfaces())))
        count = Atspi.Text.get_character_count(acc)
        say("text", repr(text_of(acc)), count, Atspi.Text.get_caret_offset(acc))
        say("slice", repr(Atspi.Text.get_text(acc, 6, 7)))
        for offset in (0, 7):
            r = Atspi.Text.get_string_at_offset(acc, offset, Atspi.TextGranularity.WORD)
            say("word", offset, repr(r.content), r.start_offset, r.end_offset)
        r = Atspi.Text.get_string_at_offset(acc, 1, Atspi.TextGranularity.LINE)
        say("line", repr(r.content), r.start_offset, r.end_offset)
        say("selections", Atspi.Text.get_n_selections(acc))
        if Atspi.Text.get_n_selections(acc) > 0:
            r = Atspi.Text.get_selection(acc, 0)
            say("selection", r.start_offset, r.end_offset)
        first = Atspi.Text.get_character_extents(acc, 0, Atspi.CoordType.WINDOW)
        second = Atspi.Text.get_character_extents(acc, 1, Atspi.CoordType.WINDOW)
        say("extents", first.width > 0 and first.height > 0, second.x > first.x)


def attempt(what, call):
    try:
        say(what, call())
    except GLib.Error:
        say(what, "error")


def change(app):
    for acc in edits(app[0], []):
        say("edit", acc.getRole().value_nick, states(acc))
        attempt("set", lambda: Atspi.EditableText.set_text_contents(acc, "a\U0001F600c"))
        attempt("insert", lambda: Atspi.EditableText.insert_text(acc, 2, "XY", 2))
        attempt("delete", lambda: Atspi.EditableText.delete_text(acc, 0, 1))
        attempt("caret", lambda: Atspi.Text.set_caret_offset(acc, 2))
        say("now", repr(text_of(acc)), Atspi.Text.get_caret_offset(acc))
        attempt("select", lambda: Atspi.Text.set_selection(acc, 0, 1, 3))


def listen(app):
    wanted = ("object:text-changed", "object:text-caret-moved", "object:state-changed:focused")

    def heard(e):
        if e.source.getRole().value_nick in EDIT_ROLES:
            told = repr(e.any_data) if e.type.startswith("object:text-changed") else ""
            say("event", e.type, e.detail1, e.detail2, told)

    for kind in wanted:
        pyatspi.Registry.registerEventListener(heard, kind)
    say("ready")
    deadline = time.monotonic() + PATIENCE
    context = GLib.MainContext.default()
    while time.monotonic() < deadline:
        context.iteration(True)


def main():
    name, mode = sys.argv[1], sys.argv[2]
    app = find_app(name)
    {"read": read, "change": change, "listen": listen}[mode](app)


main()
