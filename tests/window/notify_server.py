# A notification server for the tests on the session bus the test gives it:
# it says "ready" once it owns org.freedesktop.Notifications, prints every
# Notify call's arguments as one line of JSON, and answers with the id it
# replaces or a new one.  With the argument "markup" it reads markup in
# bodies (the capability "body-markup").
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
markup = len(sys.argv) > 1 and sys.argv[1] == "markup"


class Server(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.last = 0

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"] if markup else ["body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ["test", "vnrt", "1", "1.2"]

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        asked = int(replaces)
        if replaces == 0:
            self.last += 1
            replaces = self.last
        print(json.dumps({"app": str(app), "replaces": asked, "id": int(replaces), "icon": str(icon),
                          "summary": str(summary),
                          "body": str(body), "actions": [str(a) for a in actions],
                          "urgency": int(hints.get("urgency", -1)), "timeout": int(timeout)}), flush=True)
        return replaces


bus = dbus.SessionBus()
server = Server(bus)
bus.request_name(NAME)
print("ready", flush=True)
GLib.MainLoop().run()
