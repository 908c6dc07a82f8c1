#!/usr/bin/python3
# A hostile accessible application of the tests' own, registered on the
# accessibility bus as toolkits register (the registry's Socket.Embed), with
# no Collection interface, so a reader must walk its tree. Its first argument
# chooses what it serves:
#   tree  65 elements that each answer 200,000 children, all of them those
#         same 65 elements again: a cyclic, wide tree with nothing focused
#   text  one focused text field holding 60 MB of text
# It prints one JSON line, {"ready": pid}, once registered.
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

ROOT = '/org/a11y/atspi/accessible/root'
ACCESSIBLE = 'org.a11y.atspi.Accessible'
TEXT = 'org.a11y.atspi.Text'
PROPERTIES = 'org.freedesktop.DBus.Properties'
STATE_FOCUSED = 12

DBusGMainLoop(set_as_default=True)
mode = sys.argv[1]
address = dbus.SessionBus().get_object('org.a11y.Bus', '/org/a11y/bus').GetAddress(dbus_interface='org.a11y.Bus')
bus = dbus.bus.BusConnection(address)
name = bus.get_unique_name()

if mode == 'tree':
    nodes = [dbus.ObjectPath(f'/tree/{i}') for i in range(65)]
    wide = dbus.Array([dbus.Struct((name, nodes[i % 65])) for i in range(200000)], signature='(so)')
else:
    field = dbus.ObjectPath('/field')
    content = 'x' * (60 * 1000 * 1000)


class Accessible(dbus.service.FallbackObject):
    @dbus.service.method(ACCESSIBLE, out_signature='a(so)', path_keyword='path')
    def GetChildren(self, path):
        if mode == 'tree':
            return wide
        return [(name, field)] if path == ROOT else []

    @dbus.service.method(ACCESSIBLE, in_signature='i', out_signature='(so)')
    def GetChildAtIndex(self, index):
        return (name, nodes[index % 65]) if mode == 'tree' else (name, field)

    @dbus.service.method(ACCESSIBLE, out_signature='au', path_keyword='path')
    def GetState(self, path):
        if mode == 'text' and path == field:
            return [1 << STATE_FOCUSED, 0]
        return [0, 0]

    @dbus.service.method(ACCESSIBLE, out_signature='s', path_keyword='path')
    def GetRoleName(self, path):
        return 'entry' if mode == 'text' and path == field else 'filler'

    @dbus.service.method(ACCESSIBLE, out_signature='a{ss}')
    def GetAttributes(self):
        return {}

    @dbus.service.method(ACCESSIBLE, out_signature='as', path_keyword='path')
    def GetInterfaces(self, path):
        return [ACCESSIBLE, TEXT] if mode == 'text' and path == field else [ACCESSIBLE]

    @dbus.service.method(TEXT, in_signature='ii', out_signature='s')
    def GetText(self, start, end):
        return content[start:] if end == -1 else content[start:end]

    @dbus.service.method(TEXT, out_signature='i')
    def GetNSelections(self):
        return 0

    @dbus.service.method(PROPERTIES, in_signature='ss', out_signature='v', path_keyword='path')
    def Get(self, interface, prop, path):
        if prop == 'ChildCount':
            if mode == 'tree':
                return dbus.Int32(len(wide))
            return dbus.Int32(1 if path == ROOT else 0)
        if prop == 'CharacterCount':
            return dbus.Int32(len(content))
        if prop == 'CaretOffset':
            return dbus.Int32(0)
        return ''


Accessible(bus, '/')
bus.call_blocking('org.a11y.atspi.Registry', ROOT, 'org.a11y.atspi.Socket', 'Embed', '(so)',
                  [dbus.Struct((name, dbus.ObjectPath(ROOT)))])
sys.stdout.write(json.dumps({'ready': os.getpid()}) + '\n')
sys.stdout.flush()
GLib.MainLoop().run()
