#!/usr/bin/python3
# Two GTK 3 programs of the tests' own for an embedded window (XEmbed).
# "socket": a window with a Gtk.Socket, which prints {"socket": XID} once it
# is realized, takes a plug's id as a line on its standard input, and prints
# {"ready": PID} once its window is active with the plug embedded. "plug
# XID": a Gtk.Plug into that socket holding a hidden-text entry, which
# prints {"field": "plug", "text": ...} whenever the entry's text changes and
# {"plugged": PID} once it is embedded.
import json
import os
import sys

import gi

gi.require_version('Gtk', '3.0')
from gi.repository import GLib, Gtk  # noqa: E402


def say(**fields):
    sys.stdout.write(json.dumps(fields) + '\n')
    sys.stdout.flush()


if sys.argv[1] == 'socket':
    window = Gtk.Window(title='Embedding')
    socket = Gtk.Socket()
    socket.set_size_request(300, 60)
    window.add(socket)
    window.show_all()
    window.present()
    say(socket=socket.get_id())
    state = {'ready': False, 'plugged': False}
    socket.connect('plug-added', lambda *_: state.update(plugged=True))

    def check_ready():
        if not state['ready'] and state['plugged'] and window.is_active():
            state['ready'] = True
            socket.grab_focus()
            say(ready=os.getpid())
        return not state['ready']

    GLib.timeout_add(50, check_ready)
else:
    plug = Gtk.Plug.new(int(sys.argv[2]))
    entry = Gtk.Entry()
    entry.set_visibility(False)
    entry.connect('changed', lambda e: say(field='plug', text=e.get_text()))
    plug.add(entry)
    plug.show_all()
    entry.grab_focus()
    plug.connect('destroy', Gtk.main_quit)

    def check_embedded():
        if plug.get_embedded():
            say(plugged=os.getpid())
            return False
        return True

    GLib.timeout_add(50, check_embedded)
Gtk.main()
