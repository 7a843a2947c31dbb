#!/usr/bin/env python3
"""The accessible tree of a running program, read over AT-SPI as a screen reader reads it.

accessible_tree.py dump PID            every window of the program: one line per object,
                                       "window<TAB>depth<TAB>role<TAB>name<TAB>states"
accessible_tree.py press PID NAME      runs the first action of the push button named NAME
accessible_tree.py tab PID COUNT       presses Tab COUNT times (xdotool, on the X display) and
                                       prints the role and name of the object with the focus
                                       after each press: "role<TAB>name"
"""
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

STATES = {
    "focusable": Atspi.StateType.FOCUSABLE,
    "focused": Atspi.StateType.FOCUSED,
    "checked": Atspi.StateType.CHECKED,
    "showing": Atspi.StateType.SHOWING,
    "enabled": Atspi.StateType.ENABLED,
}


def application(pid, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except gi.repository.GLib.Error:
                continue
        time.sleep(0.2)
    sys.exit("no accessible application of process %d" % pid)


def walk(node, depth=0, limit=2000):
    """Depth-first (node, depth) pairs, at most `limit` of them."""
    stack = [(node, depth)]
    seen = 0
    while stack and seen < limit:
        current, level = stack.pop()
        seen += 1
        yield current, level
        count = current.get_child_count()
        for i in reversed(range(count)):
            child = current.get_child_at_index(i)
            if child is not None:
                stack.append((child, level + 1))


def states_of(node):
    state = node.get_state_set()
    return ",".join(name for name, value in STATES.items() if state.contains(value))


def line(node):
    return "%s\t%s" % (node.get_role_name(), (node.get_name() or "").replace("\t", " "))


def dump(app):
    for i in range(app.get_child_count()):
        window = app.get_child_at_index(i)
        if window is None:
            continue
        title = window.get_name() or ""
        for node, depth in walk(window):
            print("%s\t%d\t%s\t%s" % (title, depth, line(node), states_of(node)))


def press(app, name):
    for node, _ in walk(app):
        if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == name:
            node.get_action_iface().do_action(0)
            return
    sys.exit("no push button named %r" % name)


def shown(app, limit=2000):
    """The objects of the program's shown windows with their states, at most `limit` of them.
    A hidden window or object (the options window's other pages) holds no focus: it is not
    descended into, which keeps each look to a few hundred questions over the bus whatever the
    program has built."""
    stack = []
    for i in reversed(range(app.get_child_count())):
        window = app.get_child_at_index(i)
        if window is not None:
            stack.append(window)
    seen = 0
    while stack and seen < limit:
        current = stack.pop()
        seen += 1
        state = current.get_state_set()
        if not state.contains(Atspi.StateType.SHOWING):
            continue
        yield current, state
        for i in reversed(range(current.get_child_count())):
            child = current.get_child_at_index(i)
            if child is not None:
                stack.append(child)


def focused(app):
    """The control with the keyboard focus. An item of a list or tree keeps its focused state
    while the focus is elsewhere: a control that is not an item wins."""
    found = [node for node, state in shown(app) if state.contains(Atspi.StateType.FOCUSED)]
    controls = [node for node in found
                if node.get_role() not in (Atspi.Role.TABLE_CELL, Atspi.Role.LIST_ITEM,
                                           Atspi.Role.TREE_ITEM)]
    if controls:
        return controls[-1]
    return found[-1] if found else None


def tab(app, count):
    now = focused(app)
    for _ in range(count):
        before = now
        subprocess.run(["xdotool", "key", "Tab"], check=True)
        now = None
        for _ in range(50):
            time.sleep(0.05)
            now = focused(app)
            if now is not None and (before is None or line(now) != line(before)):
                break
        print(line(now) if now is not None else "none\t")
        sys.stdout.flush()


def main():
    command, pid = sys.argv[1], int(sys.argv[2])
    app = application(pid)
    if command == "dump":
        dump(app)
    elif command == "press":
        press(app, sys.argv[3])
    elif command == "tab":
        tab(app, int(sys.argv[3]))
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
