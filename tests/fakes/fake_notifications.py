#!/usr/bin/env python3
"""Stand-in for the desktop's notification service (org.freedesktop.Notifications) on the
session bus named by DBUS_SESSION_BUS_ADDRESS (a private one, in tests).

Every Notify call is appended to the file given as the first argument, one JSON object a
line: {"id", "app_name", "summary", "body", "actions": [[key, label], ...]}. Lines written to
standard input act on a shown notification:
  invoke <id> <action-key>   emits ActionInvoked, then NotificationClosed (reason 2)
  close <id>                 emits NotificationClosed (reason 3)
It prints "ready" once it owns the name, and writes it to the file given as the second
argument, if any.
"""
import json
import sys
import threading

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Service(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, PATH)
        self.record = record
        self.next_id = 1

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        nid = int(replaces_id) or self.next_id
        if not replaces_id:
            self.next_id += 1
        pairs = [[str(actions[i]), str(actions[i + 1])] for i in range(0, len(actions) - 1, 2)]
        with open(self.record, "a", encoding="utf-8") as out:
            out.write(json.dumps({"id": nid, "app_name": str(app_name), "summary": str(summary),
                                  "body": str(body), "actions": pairs}, ensure_ascii=False) + "\n")
        return dbus.UInt32(nid)

    @dbus.service.method(NAME, in_signature="u")
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, 3)

    @dbus.service.method(NAME, out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(NAME, out_signature="ssss")
    def GetServerInformation(self):
        return ("teskaron-stand-in", "teskaron", "1", "1.2")

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, nid, key):
        pass

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = Service(bus, sys.argv[1])
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)  # owned while this lives
    loop = GLib.MainLoop()

    def act(line):
        words = line.split()
        if len(words) == 3 and words[0] == "invoke":
            service.ActionInvoked(dbus.UInt32(int(words[1])), words[2])
            service.NotificationClosed(dbus.UInt32(int(words[1])), dbus.UInt32(2))
        elif len(words) == 2 and words[0] == "close":
            service.NotificationClosed(dbus.UInt32(int(words[1])), dbus.UInt32(3))
        return False

    def read_input():
        for line in sys.stdin:
            GLib.idle_add(act, line)
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_input, daemon=True).start()
    if len(sys.argv) > 2:
        with open(sys.argv[2], "w", encoding="utf-8") as ready:
            ready.write("ready\n")
    print("ready", flush=True)
    loop.run()
    del name


if __name__ == "__main__":
    main()
