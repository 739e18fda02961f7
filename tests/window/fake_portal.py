#!/usr/bin/python3
# A desktop portal of the tests' own on a private session bus: the Settings
# interface with the values given on the command line, and a method the
# test calls to change one, which the portal announces as a real one does.
# Prints "ready" once it owns its name.
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SETTINGS = "org.freedesktop.portal.Settings"


class Portal(dbus.service.Object):
    def __init__(self, bus, values):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.values = values

    def lookup(self, namespace, key):
        if (namespace, key) not in self.values:
            raise dbus.exceptions.DBusException("no such setting", name="org.freedesktop.portal.Error.NotFound")
        return self.values[(namespace, key)]

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        # The first version of the interface wraps the value twice.
        value = self.lookup(namespace, key)
        return type(value)(value, variant_level=2)

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def ReadOne(self, namespace, key):
        return self.lookup(namespace, key)

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass

    @dbus.service.method("org.example.TestPortal", in_signature="u")
    def SetColorScheme(self, scheme):
        self.values[("org.freedesktop.appearance", "color-scheme")] = dbus.UInt32(scheme)
        self.SettingChanged("org.freedesktop.appearance", "color-scheme", dbus.UInt32(scheme))


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    values = {
        ("org.freedesktop.appearance", "color-scheme"): dbus.UInt32(int(sys.argv[1])),
        ("org.gnome.desktop.a11y.interface", "high-contrast"): dbus.Boolean(sys.argv[2] == "1"),
    }
    portal = Portal(bus, values)
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del portal, name


main()
