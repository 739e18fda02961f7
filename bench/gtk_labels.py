#!/usr/bin/python3
# The walk benchmark's anchor: a GTK3 window of 1,024 labels, served to
# tools by GTK's own accessibility bridge.  Prints "ready" once shown.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

window = Gtk.Window(title=sys.argv[1])
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
for i in range(1024):
    box.add(Gtk.Label(label="Item %d" % i))
window.add(box)
window.connect("destroy", Gtk.main_quit)
window.show_all()
GLib.idle_add(lambda: print("ready", flush=True) and False)
Gtk.main()
