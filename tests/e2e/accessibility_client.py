"""What a screen reader sees of a running program, through AT-SPI.

    accessibility_client.py tree PID     prints the program's tree as JSON
    accessibility_client.py press PID NAME   presses the menu item NAME
    accessibility_client.py listen PID   prints "ready", then the program's
        focus and window activation events as JSON, a line each, until ended

The accessibility bus is found through DBUS_SESSION_BUS_ADDRESS, which the
AT-SPI library reads once, when it is imported."""

import json
import sys
import time

import pyatspi
from gi.repository import GLib

from harness import scaled


def application(pid, timeout=10.0):
    """The program's accessible application, once both its windows are in the tree."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        for candidate in pyatspi.Registry.getDesktop(0):
            if candidate is not None and candidate.get_process_id() == pid and candidate.childCount >= 2:
                return candidate
        if time.monotonic() > deadline:
            raise SystemExit(f"no accessible application with pid {pid}")
        time.sleep(0.05)


def describe(accessible):
    return {"role": accessible.getRoleName(), "name": accessible.name}


def tree(accessible):
    states = sorted(pyatspi.stateToString(state) for state in accessible.getState().getStates())
    return {**describe(accessible), "states": states,
            "children": [tree(child) for child in accessible if child is not None]}


def find(accessible, role, name):
    if accessible.getRoleName() == role and accessible.name == name:
        return accessible
    for child in accessible:
        found = child is not None and find(child, role, name)
        if found:
            return found
    return None


def press(accessible):
    actions = accessible.queryAction()
    # The bridge gives the toolkit's action names capitalised: "Press".
    names = [actions.getName(index).lower() for index in range(actions.nActions)]
    if "press" not in names:
        raise SystemExit(f"{accessible.name!r} has no press action, only {names}")
    actions.doAction(names.index("press"))


# What a screen reader follows to know where the user is: the focus and the active window.
FOLLOWED = ["focus:", "object:state-changed:focused", "window:activate", "window:deactivate"]


def listen(pid):
    def report(event):
        try:
            if event.source.get_process_id() != pid:
                return
            line = {"type": event.type, "detail1": event.detail1, **describe(event.source)}
        except GLib.Error:
            # The source went away before it was asked.
            return
        print(json.dumps(line), flush=True)

    pyatspi.Registry.registerEventListener(report, *FOLLOWED)
    print("ready", flush=True)
    pyatspi.Registry.start()


def main(command, pid, *arguments):
    app = application(int(pid))
    if command == "listen":
        listen(int(pid))
    elif command == "tree":
        print(json.dumps(tree(app)))
    elif command == "press":
        item = find(app, "menu item", arguments[0])
        if item is None:
            raise SystemExit(f"no menu item {arguments[0]!r}")
        press(item)
    else:
        raise SystemExit(f"unknown command {command!r}")


if __name__ == "__main__":
    main(*sys.argv[1:])
