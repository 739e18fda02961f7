#!/usr/bin/python3
# An assistive tool for the accessibility tests: finds an application on the
# accessibility bus through pyatspi, as a screen reader does, and prints
# what it finds or hears, one fact per line.
#
#   atspi_peer.py APP tree     the frames and everything below them
#   atspi_peer.py APP act      presses, sets values and hit-tests
#   atspi_peer.py APP every    asks every action of every node, a value and
#                              the focus: "do NAME ACTION True|False|error"
#   atspi_peer.py APP listen   prints "ready", then the events it hears
#   atspi_peer.py APP stale    holds a node, waits until a child goes, reads it
#   atspi_peer.py APP walk N   walks the first frame N times: "walked SECONDS"
#   atspi_peer.py APP control NAME   a native control: where it is, its focus
#   atspi_peer.py APP select NAME    a control's items and selection, changed
#   atspi_peer.py APP outline NAME   a tree control's items, then selects one
#                              (GTK3 windows too: APP is then a title)
#   atspi_peer.py APP collection NAME   a tree answering for its items: their
#                              selection changed, actions, focus, scrolling
#   atspi_peer.py APP collection-listen NAME   prints "ready", then the events
#                              of a tree answering for its items
#   atspi_peer.py APP collection-stale NAME    holds such a tree and two items;
#                              reads one after it went, the rest after the tree
#   atspi_peer.py APP collection-point NAME ITEM   what such a tree has at a
#                              point on B, on its empty area and outside it,
#                              and the focused items; prints "ready", then
#                              the focused items once ITEM took the focus
#   atspi_peer.py APP collections   every list and tree: its name, and each
#                              item's actions; expands or collapses the
#                              items that can
#   atspi_peer.py APP collection-toggle NAME ITEM   an item's check box: its
#                              states and actions, then "toggle" twice, each
#                              time with the checked changes it heard
import sys
import time

import dbus
import gi

gi.require_version("Atspi", "2.0")
import pyatspi  # noqa: E402
from gi.repository import GLib  # noqa: E402
sys.dont_write_bytecode = True  # the shared part beside us stays as it is in the tree
from atspi_tool import PATIENCE, find_app, say  # noqa: E402


def nick(value):
    return value.value_nick


def states(acc):
    return ",".join(sorted(nick(s) for s in acc.getState().getStates()))


def tree(app):
    def visit(acc, depth):
        say(depth, nick(acc.getRole()), repr(acc.name), states(acc))
        for child in acc:
            visit(child, depth + 1)

    for frame in app:
        visit(frame, 0)


def by_name(acc, name):
    if acc.name == name:
        return acc
    for child in acc:
        found = by_name(child, name)
        if found is not None:
            return found
    return None


# libatspi ends the tool when a value it sets is refused (it releases the
# missing reply), so values are set by the same call over plain D-Bus.
def set_value(acc, value):
    session = dbus.SessionBus()
    address = session.call_blocking("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", "", ())
    bus = dbus.bus.BusConnection(address)
    bus.call_blocking(acc.app.bus_name, acc.path, "org.freedesktop.DBus.Properties", "Set", "ssv",
                      ("org.a11y.atspi.Value", "CurrentValue", dbus.Double(value)))


def act(app):
    frame = app[0]
    client = frame[0]
    ok = by_name(client, "OK")
    action = ok.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    say("actions", ",".join(names))
    say("press", action.doAction(names.index("Press")))
    mixer = by_name(client, "Mixer")
    names = [mixer.queryAction().getName(i) for i in range(mixer.queryAction().nActions)]
    say("mixer actions", ",".join(names))
    volume = by_name(client, "Volume").queryValue()
    say("range", volume.minimumValue, volume.maximumValue, volume.currentValue)
    volume_acc = by_name(client, "Volume")
    for value in (42, 101, 42.5):
        try:
            set_value(volume_acc, value)
            say("set", value, "ok")
        except dbus.exceptions.DBusException:
            say("set", value, "refused")
    component = ok.queryComponent()
    x, y, w, h = component.getExtents(pyatspi.DESKTOP_COORDS)
    say("extents", w, h)
    wx, wy, _, _ = component.getExtents(pyatspi.WINDOW_COORDS)
    say("window extents", wx, wy)
    hit = client.queryComponent().getAccessibleAtPoint(x + w // 2, y + h // 2, pyatspi.DESKTOP_COORDS)
    say("hit", hit.name if hit is not None else None)
    inside_group = client.queryComponent().getAccessibleAtPoint(x + w + 5, y + h // 2, pyatspi.DESKTOP_COORDS)
    say("hit", inside_group.name if inside_group is not None else None)
    files = by_name(client, "Files")
    say("selected", files.querySelection().nSelectedChildren)
    say("select", files.querySelection().selectChild(1))


def every(app):
    def visit(acc):
        yield acc
        for child in acc:
            yield from visit(child)

    # The described tree below the client object, which takes no actions.
    for acc in (node for child in app[0][0] for node in visit(child)):
        if "Action" in acc.get_interfaces():
            action = acc.queryAction()
            for i in range(action.nActions):
                say("do", acc.name, action.getName(i), call(acc, "Action", "DoAction", "i", (i,)))
        if "Value" in acc.get_interfaces():
            try:
                set_value(acc, 50)
                say("do", acc.name, "SetValue", True)
            except dbus.exceptions.DBusException:
                say("do", acc.name, "SetValue", False)
        if acc.getState().contains(pyatspi.STATE_FOCUSABLE):
            say("do", acc.name, "GrabFocus", call(acc, "Component", "GrabFocus"))
    say("done")


def listen(app):
    wanted = {"object:property-change:accessible-name", "object:state-changed:focused", "object:announcement"}
    heard = set()
    loop = GLib.MainLoop()

    def on_event(event):
        detail = event.detail1 if "state-changed" in event.type else event.any_data
        say("event", event.type, repr(event.source.name), detail)
        heard.add(str(event.type).rstrip(":"))
        if wanted <= heard:
            loop.quit()

    for kind in wanted:
        pyatspi.Registry.registerEventListener(on_event, kind)
    GLib.timeout_add(int(PATIENCE * 1000), loop.quit)
    say("ready")
    # A call the application answers: it wakes and reads the line above.
    say("app", app.name)
    # Events may come in while that call waits for its answer.
    if not wanted <= heard:
        loop.run()


# Prints "ready", then waits until an event of a kind that passes the test
# comes (or patience runs out).
def ready_then_wait(app, kind, test=lambda event: True):
    loop = GLib.MainLoop()
    heard = []

    def on_event(event):
        if test(event):
            heard.append(event)
            loop.quit()

    pyatspi.Registry.registerEventListener(on_event, kind)
    GLib.timeout_add(int(PATIENCE * 1000), loop.quit)
    say("ready")
    # A call the application answers: it wakes and reads the line above.
    say("app", app.name)
    if not heard:
        loop.run()


def stale(app):
    held = by_name(app[0][0], "b.txt")
    ready_then_wait(app, "object:children-changed:remove")
    say("stale", states(held))
    try:
        say("stale name", repr(held.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)))
    except Exception:
        say("stale name refused")


def walk(app, times):
    def visit(acc):
        count = 1
        acc.name
        acc.getRole()
        for child in acc:
            count += visit(child)
        return count

    frame = next(f for f in app if f is not None)
    start = time.perf_counter()
    for _ in range(times):
        count = visit(frame)
    say("walked", (time.perf_counter() - start) / times, count)


def control(app, name):
    acc = by_name(app[0][0], name)
    say("control", nick(acc.getRole()), states(acc))
    say("parent", nick(acc.parent.getRole()), acc.getIndexInParent(), acc.parent[acc.getIndexInParent()].name)
    x, y, w, h = acc.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    say("extents", x, y, w, h)
    inside = acc.queryComponent().getAccessibleAtPoint(x + w // 2, y + h // 2, pyatspi.WINDOW_COORDS)
    say("hit", inside.name if inside is not None else None)
    say("focus", acc.queryComponent().grabFocus())
    say("now", states(acc))


def select(app, name):
    acc = by_name(app[0][0], name)
    sel = acc.querySelection()

    def selected():
        return ",".join(sel.getSelectedChild(i).name for i in range(sel.nSelectedChildren))

    say("items", ",".join(f"{c.name}:{nick(c.getRole())}:{c.getIndexInParent()}" for c in acc))
    say("states", states(acc[1]))
    say("selected", selected())
    say("select 2", sel.selectChild(2), selected())
    say("deselect 1", sel.deselectChild(1), selected())
    say("deselect selected 0", sel.deselectSelectedChild(0), selected())
    say("is selected", sel.isChildSelected(2), sel.isChildSelected(0), sel.isChildSelected(9))
    _, _, w, h = acc[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    say("item size", w, h)
    say("item parent", acc[0].parent.name)


def outline(app, name):
    acc = by_name(app[0][0], name)
    say("control", nick(acc.getRole()), acc.childCount)
    shown = {"checked", "collapsed", "expandable", "expanded", "selected"}

    def visit(item, depth):
        marks = ",".join(sorted(nick(s) for s in item.getState().getStates() if nick(s) in shown))
        say("item", depth, item.name, nick(item.getRole()), item.getIndexInParent(), item.parent.name, marks or "-")
        for child in item:
            visit(child, depth + 1)

    for child in acc:
        visit(child, 0)
    _, _, w, h = acc[0][1].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    say("item size", acc[0][1].name, w, h)
    sel = acc.querySelection()
    say("select 1", sel.selectChild(1), sel.getSelectedChild(0).name, sel.isChildSelected(1))
    say("select 9", sel.selectChild(9))


# libatspi answers False for a call the application refused with an error:
# these calls go over plain D-Bus, so the two tell apart.
ACCESSIBILITY_BUS = []
SCROLL_ANYWHERE = 6


def call(acc, interface, member, signature="", args=()):
    if not ACCESSIBILITY_BUS:
        session = dbus.SessionBus()
        address = session.call_blocking("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", "", ())
        ACCESSIBILITY_BUS.append(dbus.bus.BusConnection(address))
    try:
        return bool(ACCESSIBILITY_BUS[0].call_blocking(acc.app.bus_name, acc.path, "org.a11y.atspi." + interface,
                                                       member, signature, args))
    except dbus.exceptions.DBusException:
        return "error"


# The label of a collection has its tree's name: the tree is the one with
# the tree's role.
def tree_named(app, name):
    def find(acc):
        if acc.name == name and acc.getRole() == pyatspi.ROLE_TREE:
            return acc
        for child in acc:
            found = find(child)
            if found is not None:
                return found
        return None

    return find(app[0][0])


def items_of(tree):
    found = {}

    def visit(item):
        found[item.name] = item
        for child in item:
            visit(child)

    for child in tree:
        visit(child)
    return found


def collection(app, name):
    tree = tree_named(app, name)
    sel = tree.querySelection()
    items = items_of(tree)
    shown = {"checkable", "checked", "collapsed", "expandable", "expanded", "selectable", "selected"}

    def selected():
        return ",".join(sel.getSelectedChild(i).name for i in range(sel.nSelectedChildren))

    for label, item in items.items():
        say("item", label, ",".join(sorted(nick(s) for s in item.getState().getStates() if nick(s) in shown)))
    say("selected", selected())
    actions = items["A"].queryAction()
    say("actions", ",".join(actions.getName(i) for i in range(actions.nActions)))
    say("select 0", call(tree, "Selection", "SelectChild", "i", (0,)), selected())
    say("deselect 2", call(tree, "Selection", "DeselectChild", "i", (2,)), selected())
    say("deselect selected 1", call(tree, "Selection", "DeselectSelectedChild", "i", (1,)), selected())
    say("expand leaf", call(items["B"], "Action", "DoAction", "i", (0,)))
    say("collapse A", call(items["A"], "Action", "DoAction", "i", (0,)), "expanded" in states(items["A"]))
    if actions.nActions > 1:
        toggled = call(items["A2"], "Action", "DoAction", "i", (1,))
        say("toggle A2", toggled, "checked" in states(items["A2"]))
    say("focus B", call(items["B"], "Component", "GrabFocus"))
    say("scroll C", call(items["C"], "Component", "ScrollTo", "u", (SCROLL_ANYWHERE,)))


def collection_listen(app, name):
    wanted = {"object:selection-changed", "object:state-changed:selected", "object:state-changed:expanded",
              "object:state-changed:checked", "object:children-changed"}
    heard = set()
    loop = GLib.MainLoop()

    def on_event(event):
        kind = str(event.type).rstrip(":")
        say("event", kind, repr(event.source.name), event.detail1)
        heard.update(w for w in wanted if kind.startswith(w))
        if wanted <= heard:
            loop.quit()

    for kind in wanted:
        pyatspi.Registry.registerEventListener(on_event, kind)
    GLib.timeout_add(int(PATIENCE * 1000), loop.quit)
    tree_named(app, name)
    say("ready")
    say("app", app.name)
    if not wanted <= heard:
        loop.run()


def collection_stale(app, name):
    tree = tree_named(app, name)
    items = items_of(tree)
    loop = GLib.MainLoop()
    pyatspi.Registry.registerEventListener(lambda e: loop.quit(), "object:children-changed")
    pyatspi.Registry.registerEventListener(lambda e: loop.quit(), "object:state-changed:defunct")
    GLib.timeout_add(int(PATIENCE * 1000), loop.quit)
    say("ready")
    say("app", app.name)
    loop.run()
    say("gone C", states(items["C"]))
    say("gone C action", call(items["C"], "Action", "DoAction", "i", (0,)))
    loop.run()
    say("stale tree", states(tree))
    say("stale B", states(items["B"]))
    say("stale selection", call(tree, "Selection", "SelectChild", "i", (0,)))


def collection_point(app, name, wanted):
    tree = tree_named(app, name)
    items = items_of(tree)
    component = tree.queryComponent()

    def at(x, y):
        hit = component.getAccessibleAtPoint(x, y, pyatspi.DESKTOP_COORDS)
        return f"{hit.name}:{nick(hit.getRole())}" if hit is not None else None

    x, y, w, h = component.getExtents(pyatspi.DESKTOP_COORDS)
    bx, by, bw, bh = items["B"].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    say("item size B", bw, bh)
    say("point B", at(bx + bw // 2, by + bh // 2))
    say("point empty", at(x + w // 2, y + h - 10))
    say("point outside", at(x - 5, y + 5), at(x + w + 5, y + h // 2))

    def focused():
        return ",".join(sorted(n for n, item in items.items() if "focused" in states(item))) or "-"

    say("focused before", focused())
    ready_then_wait(app, "object:state-changed:focused", lambda e: e.detail1 == 1 and e.source.name == wanted)
    say("focused", focused())


def collections(app):
    def visit(acc):
        if acc.getRole() in (pyatspi.ROLE_LIST_BOX, pyatspi.ROLE_TREE):
            yield acc
        for child in acc:
            yield from visit(child)

    for acc in visit(app[0][0]):
        say("collection", nick(acc.getRole()), repr(acc.name))
        for item in acc:
            try:
                action = item.queryAction()
                names = ",".join(action.getName(i) for i in range(action.nActions))
            except NotImplementedError:
                names = "-"
            say("item", repr(acc.name), item.name, names)
            if "expandable" in states(item):
                done = call(item, "Action", "DoAction", "i", (0,))
                say("expand", repr(acc.name), item.name, done, "expanded" in states(item))


# Runs the main loop until test() holds (or patience runs out); a slow tick
# asks again in case what it waits for came in before.
def wait_until(test):
    deadline = time.monotonic() + PATIENCE
    context = GLib.MainContext.default()
    tick = GLib.timeout_add(200, lambda: True)
    while not test() and time.monotonic() < deadline:
        context.iteration(True)
    GLib.source_remove(tick)


def collection_toggle(app, name, label):
    item = items_of(tree_named(app, name))[label]
    heard = []

    def on_event(event):
        if event.source.name == label:
            heard.append(event.detail1)

    pyatspi.Registry.registerEventListener(on_event, "object:state-changed:checked")

    def boxes():
        return ",".join(sorted(nick(s) for s in item.getState().getStates() if nick(s) in ("checkable", "checked")))

    # A call the application answers: the listener is in place after it.
    say("item", label, boxes() or "-")
    action = item.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    say("actions", ",".join(names))
    if "toggle" not in names:
        return
    for step in ("toggle", "toggle again"):
        before = len(heard)
        done = call(item, "Action", "DoAction", "i", (names.index("toggle"),))
        # A refused toggle changes nothing, so nothing is waited for.
        if done is True:
            wait_until(lambda: len(heard) > before)
        say(step, done, "heard", ",".join(str(d) for d in heard[before:]) or "-", boxes() or "-")


def main():
    name, mode = sys.argv[1], sys.argv[2]
    app = find_app(name)
    say("found", app.name)
    modes = {
        "tree": tree,
        "act": act,
        "every": every,
        "listen": listen,
        "stale": stale,
        "walk": lambda app, times: walk(app, int(times)),
        "control": control,
        "select": select,
        "outline": outline,
        "collection": collection,
        "collection-listen": collection_listen,
        "collection-stale": collection_stale,
        "collection-point": collection_point,
        "collections": collections,
        "collection-toggle": collection_toggle,
    }
    modes[mode](app, *sys.argv[3:])


main()
