# What the accessibility peers share: printing one fact per line and finding
# the application under test on the accessibility bus, as a screen reader
# does.
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
import pyatspi  # noqa: E402
from gi.repository import GLib  # noqa: E402

PATIENCE = 20.0  # a loaded machine is slow; a hung one never answers


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


def find_app(name):
    """The application called name, or the one with a frame of that title,
    once it shows a frame."""
    desktop = pyatspi.Registry.getDesktop(0)
    deadline = time.monotonic() + PATIENCE
    context = GLib.MainContext.default()
    # Applications come with the registry's children-changed events, their
    # frames with the application's own (or a window's creation); a slow
    # tick asks again in case one came before the listener.
    for kind in ("object:children-changed", "window:create"):
        pyatspi.Registry.registerEventListener(lambda e: None, kind)
    GLib.timeout_add(200, lambda: True)
    while time.monotonic() < deadline:
        for app in desktop:
            if app is None or app.childCount <= 0:
                continue
            if app.name == name or any(f is not None and f.name == name for f in app):
                return app
        context.iteration(True)
    say("error", "no application", name)
    sys.exit(1)
