# A StatusNotifierHost for the tray tests, on the session bus the test gives
# it.  It registers with the watcher (again whenever a new watcher appears)
# and says "ready"; for every item the watcher announces it prints one line
# of JSON with the item's icon sizes, the first opaque pixel of each size
# and its tooltip's title (and when it had read the icon, on the monotonic
# clock), then clicks it as the arguments say: "clicks"
# calls Activate(10, 20), SecondaryActivate(30, 40) and ContextMenu(50, 60);
# "context" calls ContextMenu(50, 60) only; "select" Activate(10, 20) only
# (a click wakes the item's thread, which answers the bus while it waits
# for input); "none" clicks nothing.
import json
import os
import sys
import time

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
PROPS = "org.freedesktop.DBus.Properties"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = "org.kde.StatusNotifierHost-%d" % os.getpid()
bus.request_name(name)
mode = sys.argv[1] if len(sys.argv) > 1 else "clicks"


def register_host():
    watcher = bus.get_object(WATCHER, "/StatusNotifierWatcher")
    watcher.RegisterStatusNotifierHost(name, dbus_interface=WATCHER)


def try_register():
    # A watcher may own its name a moment before it serves its object;
    # until then the call fails with UnknownObject and is made again.
    try:
        register_host()
    except dbus.exceptions.DBusException:
        return True
    print("ready", flush=True)
    return False


def on_owner(owner):
    if owner and try_register():
        GLib.timeout_add(20, try_register)


def first_opaque(data):
    for i in range(0, len(data), 4):
        if data[i] != 0:
            return "%02x%02x%02x%02x" % tuple(int(b) for b in data[i:i + 4])
    return ""


def on_item(service):
    service = str(service)
    bus_name, _, path = service.partition("/")
    path = "/" + path if path else "/StatusNotifierItem"
    item = bus.get_object(bus_name, path)
    props = dbus.Interface(item, PROPS)
    pixmaps = props.Get(ITEM, "IconPixmap")
    read_ns = time.monotonic_ns()
    tip = props.Get(ITEM, "ToolTip")
    got = {
        "name": bus_name,
        "sizes": [[int(w), int(h), len(d)] for (w, h, d) in pixmaps],
        "first": [first_opaque(d) for (w, h, d) in pixmaps],
        "tip": str(tip[2]),
        "title": str(props.Get(ITEM, "Title")),
        "category": str(props.Get(ITEM, "Category")),
        "menu": bool(props.Get(ITEM, "ItemIsMenu")),
        "read_ns": read_ns,
    }
    print(json.dumps(got), flush=True)
    sni = dbus.Interface(item, ITEM)
    if mode in ("clicks", "select"):
        sni.Activate(10, 20)
    if mode == "clicks":
        sni.SecondaryActivate(30, 40)
    if mode in ("clicks", "context"):
        sni.ContextMenu(50, 60)


bus.watch_name_owner(WATCHER, on_owner)
bus.add_signal_receiver(on_item, "StatusNotifierItemRegistered", WATCHER)
GLib.MainLoop().run()
