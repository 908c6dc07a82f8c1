#!/usr/bin/python3
# A GTK 4 program of the tests' own with one password entry holding
# "hunter2", focused, reached by the addon over AT-SPI: a Gtk.PasswordEntry,
# or with the argument "hidden" a Gtk.Entry whose text is not visible (the
# other way GTK's documentation makes a password entry), or with "plain" one
# whose text is visible, an ordinary field. With "hint" after it, the
# character typed last stays shown in a hidden entry (GTK's password hint,
# as a user's settings.ini sets it). It prints one JSON line when it is
# ready (its process id, once its window is active with the entry focused),
# and {"text": TEXT} whenever the entry's text changes. A line "set TEXT" on
# its standard input sets the entry's text and puts the caret at its start,
# answered with {"set": TEXT}.
import json
import os
import sys

import gi

gi.require_version('Gtk', '4.0')
from gi.repository import GLib, Gtk  # noqa: E402


def say(**fields):
    sys.stdout.write(json.dumps(fields) + '\n')
    sys.stdout.flush()


app = Gtk.Application(application_id=None)
state = {'ready': False}


def command(source, _condition):
    line = source.readline()
    if not line:
        app.quit()
        return False
    if line.startswith('set'):
        text = line.rstrip('\n')[4:]
        state['entry'].set_text(text)
        state['entry'].set_position(0)
        say(set=text)
    return True


def activate(application):
    window = Gtk.ApplicationWindow(application=application, title='Password')
    if 'hint' in sys.argv[2:]:
        Gtk.Settings.get_default().set_property('gtk-entry-password-hint-timeout', 600000)
    if sys.argv[1:2] in (['hidden'], ['plain']):
        entry = Gtk.Entry()
        entry.set_visibility(sys.argv[1] == 'plain')
    else:
        entry = Gtk.PasswordEntry()
    state['entry'] = entry
    entry.connect('changed', lambda e: say(text=e.get_text()))
    entry.set_text('hunter2')
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    window.set_child(entry)
    window.present()
    entry.grab_focus()

    def check_ready():
        if not state['ready'] and window.is_active() and entry.get_focus_child() is not None:
            state['ready'] = True
            say(ready=os.getpid())
        return not state['ready']

    GLib.timeout_add(50, check_ready)


app.connect('activate', activate)
app.run([])
