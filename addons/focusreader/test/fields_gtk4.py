#!/usr/bin/python3
# A GTK 4 program of the tests' own with one password entry holding
# "hunter2", focused, reached by the addon over AT-SPI: a Gtk.PasswordEntry,
# or with the argument "hidden" a Gtk.Entry whose text is not visible (the
# other way GTK's documentation makes a password entry), or with "plain" one
# whose text is visible, an ordinary field. It prints one JSON
# line when it is ready (its process id, once its window is active with the
# entry focused).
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


def activate(application):
    window = Gtk.ApplicationWindow(application=application, title='Password')
    if sys.argv[1:] in (['hidden'], ['plain']):
        entry = Gtk.Entry()
        entry.set_visibility(sys.argv[1] == 'plain')
    else:
        entry = Gtk.PasswordEntry()
    entry.set_text('hunter2')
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
