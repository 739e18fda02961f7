#!/usr/bin/python3
# A desktop portal of the tests' own with only the FileChooser interface:
# every call is written as one JSON line to the log named on the command
# line, and answered with the path given there ("cancel": the user
# cancelled).  Prints "ready" once it owns its name.
import json
import sys
import urllib.parse

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

CHOOSER = "org.freedesktop.portal.FileChooser"
REQUEST = "org.freedesktop.portal.Request"


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, response, results):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus, log, answer):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.bus, self.log, self.answer = bus, log, answer

    def call(self, method, parent, title, options, sender):
        token = str(options.get("handle_token", "t"))
        name = sender[1:].replace(".", "_")
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (name, token)
        record = {"method": method, "parent": str(parent), "title": str(title),
                  "modal": bool(options.get("modal", False)), "directory": bool(options.get("directory", False)),
                  "filters": [[str(label), [[int(k), str(g)] for k, g in globs]]
                              for label, globs in options.get("filters", [])],
                  "token": token}
        with open(self.log, "a") as f:
            f.write(json.dumps(record) + "\n")
        request = Request(self.bus, path)

        def respond():
            if self.answer == "cancel":
                request.Response(dbus.UInt32(1), dbus.Dictionary({}, signature="sv"))
            else:
                uri = "file://" + urllib.parse.quote(self.answer)
                request.Response(dbus.UInt32(0), dbus.Dictionary(
                    {"uris": dbus.Array([uri], signature="s")}, signature="sv"))
            request.remove_from_connection()
            return False

        GLib.idle_add(respond)
        return dbus.ObjectPath(path)

    @dbus.service.method(CHOOSER, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender=None):
        return self.call("OpenFile", parent, title, options, sender)

    @dbus.service.method(CHOOSER, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender")
    def SaveFile(self, parent, title, options, sender=None):
        return self.call("SaveFile", parent, title, options, sender)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, sys.argv[1], sys.argv[2])
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del portal, name


main()
