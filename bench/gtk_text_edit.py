#!/usr/bin/python3
# The edit benchmark's anchor: a GtkTextView holding the text of a file, the
# cursor at a given character, in a 640 x 480 window.  Prints "ready" once
# the first frame is drawn, then for every change of the buffer "painted
# SECONDS" with the monotonic clock at the end of the frame that shows it.
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

path, at = sys.argv[1], int(sys.argv[2])
with open(path, encoding="utf-8") as f:
    text = f.read()
buffer = Gtk.TextBuffer()
buffer.set_text(text)
buffer.place_cursor(buffer.get_iter_at_offset(at))
view = Gtk.TextView(buffer=buffer)
view.set_wrap_mode(Gtk.WrapMode.WORD_CHAR)
scrolled = Gtk.ScrolledWindow()
scrolled.add(view)
window = Gtk.Window(title="Edit")
window.set_default_size(640, 480)
window.add(scrolled)
window.connect("destroy", Gtk.main_quit)
state = {"ready": False, "changed": False}


def changed(_buffer):
    state["changed"] = True


# The frame clock's paint phase ends after a frame was drawn.
def after_paint(_clock):
    if not state["ready"]:
        state["ready"] = True
        print("ready", flush=True)
    elif state["changed"]:
        state["changed"] = False
        print("painted %.9f" % time.monotonic(), flush=True)


buffer.connect("changed", changed)
window.show_all()
view.grab_focus()
view.scroll_to_mark(buffer.get_insert(), 0.0, True, 0.0, 0.5)
window.get_frame_clock().connect("after-paint", after_paint)
GLib.timeout_add_seconds(600, Gtk.main_quit)
Gtk.main()
