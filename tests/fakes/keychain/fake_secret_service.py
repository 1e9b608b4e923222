#!/usr/bin/python3
"""A simulated Secret Service on the session bus in DBUS_SESSION_BUS_ADDRESS.

Serves what a client needs to find the default collection when there is none: OpenSession
("plain" only; any other algorithm is refused with NotSupported), ReadAlias (always "/"),
CreateCollection (answered with a prompt), the prompt's Prompt, and SearchItems (always
empty) on the collection the prompt completes with and on a decoy collection. Prints
"ready" on stdout once it owns its name, then one line for each call it receives:
"METHOD OBJECT-PATH".

  --impostor   when the prompt runs, another connection first sends a Completed for it
               naming the decoy collection, once addressed to the caller (delivered
               whatever its match rules) and once to whoever subscribed
"""
import argparse
import os
import sys

import dbus
import dbus.bus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.secrets"
ROOT = "/org/freedesktop/secrets"
SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
PROMPT = "org.freedesktop.Secret.Prompt"
CREATED = ROOT + "/collection/login"
DECOY = ROOT + "/collection/decoy"
PROMPT_PATH = ROOT + "/prompt/p1"


def log(method, path):
    print("%s %s" % (method, path), flush=True)


def completed(destination, collection):
    message = dbus.lowlevel.SignalMessage(PROMPT_PATH, PROMPT, "Completed")
    if destination is not None:
        message.set_destination(destination)
    message.append(dbus.Boolean(False), dbus.ObjectPath(collection, variant_level=1))
    return message


class Service(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, ROOT)

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, _input):
        log("OpenSession", ROOT)
        if algorithm != "plain":
            raise dbus.exceptions.DBusException("plain only", name="org.freedesktop.DBus.Error.NotSupported")
        return dbus.String("", variant_level=1), dbus.ObjectPath(ROOT + "/session/s1")

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, _name):
        log("ReadAlias", ROOT)
        return dbus.ObjectPath("/")

    @dbus.service.method(SERVICE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, _properties, _alias):
        log("CreateCollection", ROOT)
        return dbus.ObjectPath("/"), dbus.ObjectPath(PROMPT_PATH)


class Prompt(dbus.service.Object):
    def __init__(self, bus, options):
        super().__init__(bus, PROMPT_PATH)
        self.bus = bus
        self.options = options

    @dbus.service.method(PROMPT, in_signature="s", out_signature="", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def Prompt(self, _window, sender, reply, error):
        log("Prompt", PROMPT_PATH)
        if self.options.impostor:
            impostor = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
            impostor.send_message(completed(sender, DECOY))
            impostor.send_message(completed(None, DECOY))
            impostor.flush()
            impostor.close()
        reply()
        self.bus.send_message(completed(None, CREATED))
        # Leave the bus a while later, so that a caller which missed the signal fails
        # instead of waiting for ever.
        GLib.timeout_add(10000, lambda: os._exit(0))


class Collection(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path

    @dbus.service.method(COLLECTION, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, _attributes):
        log("SearchItems", self.path)
        return dbus.Array([], signature="o")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--impostor", action="store_true")
    options = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus)
    objects = [Service(bus), Prompt(bus, options), Collection(bus, CREATED), Collection(bus, DECOY)]
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, objects


if __name__ == "__main__":
    sys.exit(main())
