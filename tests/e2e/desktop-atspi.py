#!/usr/bin/python3
"""What a screen reader sees of the running sentrel, through AT-SPI.

  desktop-atspi.py dump          one line per object of the program's windows:
                                 depth, role, name, description, states,
                                 extents x,y,w,h (screen), value, child count
  desktop-atspi.py press ROLE NAME ACTION
                                 runs the named action of the first object
                                 with that role and name
Exits 2 when the program is not on the accessibility bus.
"""
import sys

import pyatspi

APP = "Sentrel"
MAX_CHILDREN = 400  # the log's lines beyond this are counted, not listed


def program():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == APP:
            return app
    return None


def walk(acc, depth=0):
    yield depth, acc
    count = acc.childCount
    for i in range(min(count, MAX_CHILDREN)):
        child = acc.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, depth + 1)


def describe(depth, acc):
    states = acc.getState()
    names = [pyatspi.stateToString(s) for s in states.getStates()]
    try:
        x, y, w, h = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        extents = f"{x},{y},{w},{h}"
    except NotImplementedError:
        extents = "-"
    try:
        value = str(acc.queryValue().currentValue)
    except NotImplementedError:
        value = "-"
    fields = [str(depth), acc.getRoleName(), acc.name or "", acc.description or "", " ".join(sorted(names)),
              extents, value, str(acc.childCount)]
    return "\t".join(f.replace("\t", " ").replace("\n", " ") for f in fields)


def main():
    app = program()
    if app is None:
        print(f"{APP} is not on the accessibility bus", file=sys.stderr)
        return 2
    if sys.argv[1] == "dump":
        for depth, acc in walk(app):
            print(describe(depth, acc))
        return 0
    if sys.argv[1] == "press":
        role, name, action = sys.argv[2:5]
        for _, acc in walk(app):
            if acc.getRoleName() == role and acc.name == name:
                actions = acc.queryAction()
                for i in range(actions.nActions):
                    if actions.getName(i) == action:
                        return 0 if actions.doAction(i) else 1
                print(f"{role} {name!r} has no action {action!r}", file=sys.stderr)
                return 1
        print(f"no {role} named {name!r}", file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 64


if __name__ == "__main__":
    sys.exit(main())
