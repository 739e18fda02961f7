#!/usr/bin/python3
# The tree benchmark's anchor: a GtkTreeView over a GtkTreeStore of 65,536
# rows in a scrolled window.  Prints the seconds from filling the store to
# the end of the first frame painted with the view, then quits.
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

rows = int(sys.argv[1])
start = time.perf_counter()
store = Gtk.TreeStore(str)
# Appending walks the siblings (quadratic over 65,536 rows: about 35 s);
# prepending in reverse builds the same store on GTK's fast path.
for i in reversed(range(rows)):
    store.prepend(None, ["Item %d" % i])
view = Gtk.TreeView(model=store)
view.append_column(Gtk.TreeViewColumn("Items", Gtk.CellRendererText(), text=0))
scrolled = Gtk.ScrolledWindow()
scrolled.add(view)
window = Gtk.Window(title="Tree")
window.set_default_size(640, 480)
window.add(scrolled)
drawn = []


# The frame clock's paint phase ends after the first frame was drawn.
def after_paint(clock):
    if not drawn:
        drawn.append(time.perf_counter() - start)
        GLib.idle_add(Gtk.main_quit)


window.show_all()
window.get_frame_clock().connect("after-paint", after_paint)
Gtk.main()
print("drawn %.6f" % drawn[0], flush=True)
