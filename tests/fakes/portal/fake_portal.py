#!/usr/bin/python3
"""A simulated desktop portal on the session bus in DBUS_SESSION_BUS_ADDRESS.

Serves org.freedesktop.portal.Settings.Read for ("org.freedesktop.appearance",
"color-scheme") as a desktop would. Prints "ready" on stdout once it owns its name.

  --color-scheme N   the value answered (a uint32)
  --nested           wrap the value in a second variant, as older portals do
  --text             answer a string instead of a number
  --silent           never answer Read (the caller must time out)
"""
import argparse
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SETTINGS = "org.freedesktop.portal.Settings"


class Settings(dbus.service.Object):
    def __init__(self, bus, options):
        super().__init__(bus, PATH)
        self.options = options

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v", async_callbacks=("reply", "error"))
    def Read(self, namespace, key, reply, error):
        if self.options.silent:
            return
        if namespace != "org.freedesktop.appearance" or key != "color-scheme":
            error(dbus.exceptions.DBusException("no such setting", name="org.freedesktop.portal.Error.NotFound"))
            return
        if self.options.text:
            value = dbus.String("dark", variant_level=1)
        else:
            value = dbus.UInt32(self.options.color_scheme, variant_level=2 if self.options.nested else 1)
        reply(value)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--color-scheme", type=int, default=0)
    parser.add_argument("--nested", action="store_true")
    parser.add_argument("--text", action="store_true")
    parser.add_argument("--silent", action="store_true")
    options = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus)
    settings = Settings(bus, options)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, settings


if __name__ == "__main__":
    sys.exit(main())
