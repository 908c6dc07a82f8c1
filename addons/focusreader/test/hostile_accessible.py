#!/usr/bin/python3
# A hostile accessible application of the tests' own, registered on the
# accessibility bus as toolkits register (the registry's Socket.Embed), with
# no Collection interface, so a reader must walk its tree. Its first argument
# chooses what it serves:
#   tree  65 elements that each answer 200,000 children, all of them those
#         same 65 elements again: a cyclic, wide tree with nothing focused
#   text  one focused text field holding 60 MB of text
#   field one focused, editable text field that answers as it is told: each
#         JSON line on standard input sets what it holds and claims, and is
#         answered with {"done": true}:
#           {"text": "hunter2"} or {"fill": n} (n times "x") its text,
#           {"count": n} the CharacterCount it claims (null: the true one),
#           {"role": "password text"} its role name,
#           {"roleAfterText": "password text"} the role it takes once a
#             GetText call has been answered (a field made a password field
#             while its text crossed),
#           {"range": [start, end]} the range it claims for the character
#             it shows at any offset (null: the character's own),
#           {"holdText": true} GetText calls go unanswered (each printed
#             as {"held": [start, end]}) until {"holdText": false}, which
#             answers them with the text the field holds then.
#         It shows its text unmasked whatever its role, and prints
#         {"getText": [start, end]} for each GetText call and {"text": ...}
#         after each write.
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
EDITABLE = 'org.a11y.atspi.EditableText'
PROPERTIES = 'org.freedesktop.DBus.Properties'
STATE_EDITABLE = 7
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
    content = 'x' * (60 * 1000 * 1000) if mode == 'text' else ''
told = {'count': None, 'role': 'entry', 'roleAfterText': None, 'holdText': False, 'range': None}
caret = 0
held = []


def say(**fields):
    sys.stdout.write(json.dumps(fields) + '\n')
    sys.stdout.flush()


def command(source, _condition):
    global content, caret
    line = source.readline()
    if not line:
        os._exit(0)
    order = json.loads(line)
    if 'text' in order:
        content = order['text']
    if 'fill' in order:
        content = 'x' * order['fill']
    caret = min(caret, len(content))
    told.update({key: order[key] for key in ('count', 'role', 'roleAfterText', 'holdText', 'range') if key in order})
    if not told['holdText']:
        while held:
            held.pop(0)()
    say(done=True)
    return True


def edited(text, at):
    global content, caret
    content, caret = text, at
    say(text=content)
    return True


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
        if mode == 'field' and path == field:
            return [1 << STATE_FOCUSED | 1 << STATE_EDITABLE, 0]
        return [0, 0]

    @dbus.service.method(ACCESSIBLE, out_signature='s', path_keyword='path')
    def GetRoleName(self, path):
        if mode != 'tree' and path == field:
            return told['role']
        return 'filler'

    @dbus.service.method(ACCESSIBLE, out_signature='a{ss}')
    def GetAttributes(self):
        return {}

    @dbus.service.method(ACCESSIBLE, out_signature='as', path_keyword='path')
    def GetInterfaces(self, path):
        if mode == 'field' and path == field:
            return [ACCESSIBLE, TEXT, EDITABLE]
        return [ACCESSIBLE, TEXT] if mode == 'text' and path == field else [ACCESSIBLE]

    @dbus.service.method(TEXT, in_signature='ii', out_signature='s', async_callbacks=('reply', 'error'))
    def GetText(self, start, end, reply, error):
        def answer():
            if mode == 'field':
                say(getText=[start, end])
                if told['roleAfterText']:
                    told['role'], told['roleAfterText'] = told['roleAfterText'], None
            reply(content[start:] if end == -1 else content[start:end])
        if told['holdText']:
            held.append(answer)
            say(held=[start, end])
            return
        answer()

    # Its text as shown: unmasked, its line (the whole text, which has no
    # line break) or its character at the offset.
    @dbus.service.method(TEXT, in_signature='iu', out_signature='sii')
    def GetStringAtOffset(self, offset, granularity):
        if mode == 'field':
            say(shown=[offset, granularity])
        if granularity == 0:
            if told['range'] is not None:
                return (content[offset:offset + 1], dbus.Int32(told['range'][0]), dbus.Int32(told['range'][1]))
            return (content[offset:offset + 1], offset, min(offset + 1, len(content)))
        return (content, 0, len(content))

    @dbus.service.method(TEXT, in_signature='i', out_signature='b')
    def SetCaretOffset(self, offset):
        global caret
        caret = max(0, min(offset, len(content)))
        return True

    @dbus.service.method(EDITABLE, in_signature='s', out_signature='b')
    def SetTextContents(self, text):
        return edited(text, len(text))

    @dbus.service.method(EDITABLE, in_signature='isi', out_signature='b')
    def InsertText(self, position, text, _length):
        return edited(content[:position] + text + content[position:], position + len(text))

    @dbus.service.method(EDITABLE, in_signature='ii', out_signature='b')
    def DeleteText(self, start, end):
        return edited(content[:start] + content[end:], start)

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
            return dbus.Int32(len(content) if told['count'] is None else told['count'])
        if prop == 'CaretOffset':
            return dbus.Int32(caret)
        return ''


Accessible(bus, '/')
bus.call_blocking('org.a11y.atspi.Registry', ROOT, 'org.a11y.atspi.Socket', 'Embed', '(so)',
                  [dbus.Struct((name, dbus.ObjectPath(ROOT)))])
if mode == 'field':
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
say(ready=os.getpid())
GLib.MainLoop().run()
