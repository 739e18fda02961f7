#!/usr/bin/python3
# An accessibility bus launcher of the tests' own on a private session bus:
# it starts the bus's daemon as at-spi2's launcher does, says accessibility
# is on, and answers GetAddress only after the pause given on the command
# line (a launcher on a busy machine).  Prints "ready" once it owns its
# name; the bus's daemon ends with it.
import signal
import subprocess
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS = "org.a11y.Bus"
STATUS = "org.a11y.Status"
PROPERTIES = "org.freedesktop.DBus.Properties"
CONFIG = "/usr/share/defaults/at-spi2/accessibility.conf"


class Launcher(dbus.service.Object):
    def __init__(self, bus, address, pause_ms):
        super().__init__(bus, "/org/a11y/bus")
        self.address = address
        self.pause_ms = pause_ms
        self.status = {"IsEnabled": dbus.Boolean(True), "ScreenReaderEnabled": dbus.Boolean(False)}

    @dbus.service.method(BUS, out_signature="s", async_callbacks=("reply", "error"))
    def GetAddress(self, reply, error):
        GLib.timeout_add(self.pause_ms, lambda: reply(self.address) and False)

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.status[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.status


def main():
    DBusGMainLoop(set_as_default=True)
    daemon = subprocess.Popen(["/usr/bin/dbus-daemon", "--config-file=" + CONFIG, "--nofork", "--print-address=1"],
                              stdout=subprocess.PIPE, text=True)
    address = daemon.stdout.readline().strip()
    bus = dbus.SessionBus()
    launcher = Launcher(bus, address, int(sys.argv[1]))
    name = dbus.service.BusName(BUS, bus)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print("ready", flush=True)
    loop.run()
    daemon.terminate()
    daemon.wait()
    del launcher, name


main()
