#!/usr/bin/python3
"""A simulated desktop portal on the session bus in DBUS_SESSION_BUS_ADDRESS.

Serves org.freedesktop.portal.Settings.Read for ("org.freedesktop.appearance",
"color-scheme") and org.freedesktop.portal.FileChooser.OpenFile as a desktop would.
Prints "ready" on stdout once it owns its name, then one JSON line for every OpenFile it
receives: {"parent", "title", "sender", "options": {key: [signature, value]}}.

Settings (a call of org.corvane.test.Portal.ChangeColorScheme(u) changes the value and
sends SettingChanged for it, as a desktop does when its user switches):
  --color-scheme N   the value answered (a uint32)
  --nested           wrap the value in a second variant, as older portals do
  --text             answer a string instead of a number
  --silent           never answer Read (the caller must time out)

File chooser (by default: reply with the request path made of the caller's unique name
and its handle_token, then send Response 0 with --chooser-uri):
  --chooser-uri URI        the address answered in "uris"
  --chooser-code N         the response code (1 cancelled, 2 ended otherwise)
  --chooser-no-uris        answer 0 without "uris"
  --chooser-response-first send Response before the reply to OpenFile
  --chooser-other-path     reply with a path of its own, as older portals do; a decoy
                           Response goes to the predicted path first
  --chooser-impostor       another connection sends a Response to the request first
  --chooser-leave          reply, then leave the bus without a Response
  --chooser-silent         never reply to OpenFile
  --chooser-error NAME     answer OpenFile with this D-Bus error
  --no-chooser             serve no FileChooser interface at all
"""
import argparse
import json
import os
import sys

import dbus
import dbus.bus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SETTINGS = "org.freedesktop.portal.Settings"
CHOOSER = "org.freedesktop.portal.FileChooser"
REQUEST = "org.freedesktop.portal.Request"
CONTROL = "org.corvane.test.Portal"


class Settings(dbus.service.Object):
    def __init__(self, bus, options):
        super().__init__(bus, PATH)
        self.bus = bus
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

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass

    @dbus.service.method(CONTROL, in_signature="u", out_signature="")
    def ChangeColorScheme(self, value):
        self.options.color_scheme = int(value)
        self.SettingChanged("org.freedesktop.appearance", "color-scheme", dbus.UInt32(value, variant_level=1))


def signature_of(value):
    """The D-Bus signature of a received value (the fake's own reading, not the client's)."""
    if isinstance(value, dbus.Boolean):
        return "b"
    if isinstance(value, dbus.String):
        return "s"
    if isinstance(value, dbus.UInt32):
        return "u"
    if isinstance(value, dbus.Array):
        return "a" + value.signature
    return type(value).__name__


def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.String):
        return str(value)
    if isinstance(value, int):
        return int(value)
    return repr(value)


def request_path(sender, token):
    return "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)


def response(path, destination, code, uris):
    """A Response signal: to `destination` alone (delivered whatever the receiver's match
    rules), or, with None, to whoever subscribed to it."""
    message = dbus.lowlevel.SignalMessage(path, REQUEST, "Response")
    if destination is not None:
        message.set_destination(destination)
    results = {} if uris is None else {"uris": dbus.Array(uris, signature="s")}
    message.append(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
    return message


class SettingsAndChooser(Settings):
    count = 0

    @dbus.service.method(CHOOSER, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def OpenFile(self, parent, title, options, sender, reply, error):
        o = self.options
        record = {"parent": str(parent), "title": str(title), "sender": str(sender),
                  "options": {str(k): [signature_of(v), plain(v)] for k, v in options.items()}}
        print(json.dumps(record), flush=True)
        if o.chooser_silent:
            return
        if o.chooser_error:
            error(dbus.exceptions.DBusException("refused", name=o.chooser_error))
            return
        predicted = request_path(sender, str(options.get("handle_token", "t")))
        uris = None if o.chooser_no_uris else [o.chooser_uri]
        if o.chooser_impostor:
            impostor = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
            impostor.send_message(response(predicted, sender, 0, ["file:///impostor.p12"]))
            impostor.flush()
            impostor.close()
        if o.chooser_response_first:
            self.answer(response(predicted, None, o.chooser_code, uris))
            reply(dbus.ObjectPath(predicted))
            return
        if o.chooser_other_path:
            SettingsAndChooser.count += 1
            own = "/org/freedesktop/portal/desktop/request/elsewhere/r%d" % SettingsAndChooser.count
            reply(dbus.ObjectPath(own))
            # Addressed to the caller: its subscription to `own` can only follow the reply.
            self.bus.send_message(response(predicted, sender, 0, ["file:///decoy.p12"]))
            self.answer(response(own, sender, o.chooser_code, uris))
            return
        reply(dbus.ObjectPath(predicted))
        if o.chooser_leave:
            self.bus.flush()
            GLib.idle_add(lambda: os._exit(0))
            return
        self.answer(response(predicted, None, o.chooser_code, uris))

    def answer(self, message):
        """Sends the Response, and leaves the bus a while later, so that a caller which
        missed it fails instead of waiting for ever."""
        self.bus.send_message(message)
        GLib.timeout_add(10000, lambda: os._exit(0))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--color-scheme", type=int, default=0)
    parser.add_argument("--nested", action="store_true")
    parser.add_argument("--text", action="store_true")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--chooser-uri", default="file:///tmp/chosen.p12")
    parser.add_argument("--chooser-code", type=int, default=0)
    parser.add_argument("--chooser-no-uris", action="store_true")
    parser.add_argument("--chooser-response-first", action="store_true")
    parser.add_argument("--chooser-other-path", action="store_true")
    parser.add_argument("--chooser-impostor", action="store_true")
    parser.add_argument("--chooser-leave", action="store_true")
    parser.add_argument("--chooser-silent", action="store_true")
    parser.add_argument("--chooser-error")
    parser.add_argument("--no-chooser", action="store_true")
    options = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus)
    portal = (Settings if options.no_chooser else SettingsAndChooser)(bus, options)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, portal


if __name__ == "__main__":
    sys.exit(main())
