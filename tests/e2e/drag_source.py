"""(Run with Debian's /usr/bin/python3, which has the GTK bindings.) A small GTK window that offers files as a desktop file manager does (text/uri-list), so that a
test can drag them onto another window with xdotool. Usage: drag_source.py X Y PATH..."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    x, y, paths = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    uris = [GLib.filename_to_uri(p, None) for p in paths]
    win = Gtk.Window(title="drag-source")
    win.set_default_size(200, 200)
    win.move(x, y)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="files"))
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    box.drag_source_add_uri_targets()
    box.connect("drag-data-get", lambda w, ctx, sel, info, t: sel.set_uris(uris))
    win.add(box)
    win.connect("destroy", Gtk.main_quit)
    win.show_all()
    print("ready", flush=True)
    Gtk.main()


main()
