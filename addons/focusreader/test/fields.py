#!/usr/bin/python3
# A small GTK program of the tests' own, with a text field, a password
# field and a PIN field (a spin button whose digits are invisible from the
# start), reached by the addon over AT-SPI. It prints one JSON line when it is
# ready (its process id, once its window is active with the name field
# focused) and one whenever a field's text changes or a field gains the focus.
# A line "focus NAME" on its standard input moves the focus; "visible NAME
# yes" or "visible NAME no" shows or hides the field's text (a form's "show
# password" switch), answered with {"visible": NAME, "shown": bool}; "set
# NAME TEXT" sets a field's text and puts the caret at its start
# ("set-at-end": at its end), answered with {"set": NAME}; "hint MS" shows the character typed last in a hidden
# field for MS milliseconds (GTK's password hint, as a user's settings.ini
# sets it; 0: never), answered with {"hint": MS}.
import json
import os
import sys

import gi

gi.require_version('Gtk', '3.0')
from gi.repository import GLib, Gtk  # noqa: E402


def say(**fields):
    sys.stdout.write(json.dumps(fields) + '\n')
    sys.stdout.flush()


window = Gtk.Window(title='Fields')
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
window.add(box)
fields = {}
for name, title, secret in (('name', 'Name', False), ('password', 'Password', True)):
    entry = Gtk.Entry()
    entry.set_visibility(not secret)
    entry.set_placeholder_text('Your ' + name)
    entry.get_accessible().set_name(title)
    entry.get_accessible().set_description(title + ' field')
    entry.connect('changed', lambda e, n=name: say(field=n, text=e.get_text()))
    entry.connect('focus-in-event', lambda e, _event, n=name: say(focused=n) or False)
    box.add(entry)
    fields[name] = entry

pin = Gtk.SpinButton.new_with_range(0, 999999, 1)
pin.set_visibility(False)
pin.set_value(4711)
pin.get_accessible().set_name('PIN')
pin.connect('changed', lambda e: say(field='pin', text=e.get_text()))
pin.connect('focus-in-event', lambda e, _event: say(focused='pin') or False)
box.add(pin)
fields['pin'] = pin

ready = False


def check_ready(*_):
    global ready
    if not ready and window.is_active() and fields['name'].has_focus():
        ready = True
        say(ready=os.getpid())


def command(source, _condition):
    line = source.readline()
    if not line:
        Gtk.main_quit()
        return False
    words = line.split()
    if len(words) == 2 and words[0] == 'focus':
        window.present()
        fields[words[1]].grab_focus()
    if len(words) >= 2 and words[0] in ('set', 'set-at-end'):
        field = fields[words[1]]
        field.set_text(line.rstrip('\n').split(' ', 2)[2] if len(words) > 2 else '')
        field.set_position(0 if words[0] == 'set' else -1)
        say(set=words[1])
    if len(words) == 2 and words[0] == 'hint':
        Gtk.Settings.get_default().set_property('gtk-entry-password-hint-timeout', int(words[1]))
        say(hint=int(words[1]))
    if len(words) == 3 and words[0] == 'visible':
        fields[words[1]].set_visibility(words[2] == 'yes')
        say(visible=words[1], shown=fields[words[1]].get_visibility())
    return True


window.connect('notify::is-active', check_ready)
window.connect('destroy', Gtk.main_quit)
fields['name'].grab_focus()
window.show_all()
window.present()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
GLib.timeout_add(50, lambda: check_ready() or not ready)
Gtk.main()
