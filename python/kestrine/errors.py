"""Automation errors: what a failed call raises, on either side of the bus."""

import re

import dbus

ERROR_NAME = "org.kestrine.Automation1.Error"

# The numbers of failures of the bus itself (docs/dbus.md, "Errors").
E_BUS = 440
E_UNREACHABLE = 462
_UNREACHABLE = {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
                "org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.Disconnected",
                "org.freedesktop.DBus.Error.Timeout"}

# "error 438 (Agent): Object doesn't support this property or method: Foo",
# the one text of a failed call of a typed interface.
_TEXT = re.compile(r"error (-?\d+) \((.*?)\): (.*)", re.DOTALL)


class AutomationError(Exception):
    """An automation error: `number`, `source` and `description`, as the
    callee raised them. `dbus_name` is the D-Bus error it arrived as, if any.
    Raise it from a member of a HostObject to answer the caller with it."""

    def __init__(self, number, source, description, dbus_name=None):
        super().__init__(f"error {number} ({source}): {description}")
        self.number = int(number)
        self.source = str(source)
        self.description = str(description)
        self.dbus_name = dbus_name


def from_dbus(e, what):
    """The AutomationError of a D-Bus error `e` from a call described by
    `what` (used as the source of failures of the bus)."""
    name = e.get_dbus_name() if isinstance(e, dbus.DBusException) else None
    args = getattr(e, "args", ())
    if name == ERROR_NAME:
        # Invoke's error carries (text, number, source, description); a typed
        # call's carries the text alone.
        if len(args) >= 4:
            return AutomationError(int(args[1]), args[2], args[3], name)
        match = _TEXT.fullmatch(str(args[0]) if args else "")
        if match:
            return AutomationError(int(match[1]), match[2], match[3], name)
    if name is None:
        return AutomationError(51, what, str(e))
    text = e.get_dbus_message() or ""
    return AutomationError(E_UNREACHABLE if name in _UNREACHABLE else E_BUS, what, f"{name}: {text}", name)
