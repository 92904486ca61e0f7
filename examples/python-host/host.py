#!/usr/bin/env python3
"""A host application for Kestrine, in Python, over D-Bus.

It plays every part around the agent that a real measuring program plays:
the host context that the agent posts its machine commands to, a stand-in
for the machine (the machine data object "Dravmor.Dravmor" and the
controller behind the command channel), and the messenger data port
("Pellow.OleDataPort") that receives the measured points. The agent itself
runs in `kestrine serve`; this program creates it through the server's class
factory, brings the machine into service, takes three touches, prints each
point, and ends the agent.

Design notes
------------
Wire. Every automation value crosses as a D-Bus struct (qv): a type tag and
a variant whose signature the tag fixes (Value.encode / decode_value). Every
object answers org.kestrine.Automation1: Invoke(s member, y kind, a(bqv)
args) -> (q tag, v value, a(uqv) byref), AddRef(u) and Release(u). Failures
go back as the D-Bus error org.kestrine.Automation1.Error with the body (s
text, i number, s source, s description).

Re-entrancy. The agent has one thread and serves calls that arrive while it
waits for its own. So this program never blocks on a call to the agent:
every call is asynchronous and its answer comes back through the GLib main
loop, which meanwhile serves the agent's calls to our objects. Command
completions are never reported inside CommandPost; they are queued and
reported from the main loop, one at a time (the next one only after the
agent has answered the previous one, so the machine values that a
completion sets are the ones the agent reads for it).

References. An object of ours that we send to a peer counts one reference
for that peer, given back with Release; an object dropped to no holders is
unexported, unless it is published (the class factory). An object of a
peer's that we receive counts one reference that we hold; all of them are
given back with Release when the run ends.

States of the run (Run.phase):
  connecting  waiting for the server's bus name;
  creating    CreateObject("Kestrine.Agent") sent;
  starting    Initialize returned True; the agent brings the machine into
              service (commands, then SendCMMReady from the data port);
  measuring   touches are made one at a time on the armed measure command;
  ending      three points received; Terminate sent, waiting for its return,
              AgentComplete and the last completions;
  done / failed.
Every phase runs under one overall deadline (--timeout).

Exit status: 0 the run went as expected, 1 it did not (the reason is the
last line on standard error), 2 a bad command line or no bus, 77 dbus-python
or PyGObject is not installed.
"""

import argparse
import math
import os
import sys
import traceback

try:
    import dbus
    import dbus.bus
    import dbus.lowlevel
    import dbus.mainloop.glib
    from gi.repository import GLib
except ImportError as e:  # pragma: no cover - depends on the system
    print(f"host.py: {e}; install python3-dbus and python3-gi", file=sys.stderr)
    sys.exit(77)

INTERFACE = "org.kestrine.Automation1"
ERROR_NAME = "org.kestrine.Automation1.Error"
FACTORY_PATH = "/org/kestrine/ClassFactory"
OBJECT_PREFIX = "/org/kestrine/object/"

KIND_METHOD, KIND_GET, KIND_PUT = 1, 2, 4

# Automation error numbers this program raises.
E_INVALID_CALL = 5
E_CANNOT_CREATE = 429
E_UNKNOWN_MEMBER = 438
E_ARG_COUNT = 450
E_INTERNAL = 51

CALL_TIMEOUT_S = 30.0


# ---- automation values ------------------------------------------------------

class AutomationError(Exception):
    def __init__(self, number, source, description):
        super().__init__(f"error {number} ({source}): {description}")
        self.number = int(number)
        self.source = str(source)
        self.description = str(description)


class Value:
    """One automation value: its tag and a plain Python payload.

    Payloads: None (Empty, Null, Missing), int (Integer, Long), float, str,
    bool, (bus name, path) for an Object, Array for an Array."""

    EMPTY, NULL, INTEGER, LONG, DOUBLE, STRING, OBJECT, MISSING, BOOLEAN = 0, 1, 2, 3, 5, 8, 9, 10, 11
    ARRAY = 0x200C
    PARAM_NOT_FOUND = -2147352572

    __slots__ = ("tag", "value")

    def __init__(self, tag, value=None):
        self.tag = tag
        self.value = value

    @classmethod
    def empty(cls): return cls(cls.EMPTY)
    @classmethod
    def null(cls): return cls(cls.NULL)
    @classmethod
    def integer(cls, n): return cls(cls.INTEGER, int(n))
    @classmethod
    def long(cls, n): return cls(cls.LONG, int(n))
    @classmethod
    def double(cls, x): return cls(cls.DOUBLE, float(x))
    @classmethod
    def string(cls, s): return cls(cls.STRING, str(s))
    @classmethod
    def boolean(cls, b): return cls(cls.BOOLEAN, bool(b))
    @classmethod
    def object(cls, address): return cls(cls.OBJECT, address)

    @property
    def is_object(self):
        return self.tag == Value.OBJECT and self.value is not None and self.value != ("", "/")

    def number(self):
        """The value as a number (Integer, Long, Double, Boolean as -1/0)."""
        if self.tag in (Value.INTEGER, Value.LONG, Value.DOUBLE):
            return self.value
        if self.tag == Value.BOOLEAN:
            return -1 if self.value else 0
        if self.tag == Value.STRING:
            try:
                return float(self.value)
            except ValueError:
                pass
        raise AutomationError(13, "PythonHost", f"type mismatch: {self!r} is no number")

    def text(self):
        if self.tag == Value.STRING:
            return self.value
        if self.tag in (Value.EMPTY,):
            return ""
        if self.tag in (Value.INTEGER, Value.LONG, Value.DOUBLE):
            return str(self.value)
        raise AutomationError(13, "PythonHost", f"type mismatch: {self!r} is no text")

    def __repr__(self):
        names = {0: "Empty", 1: "Null", 2: "Integer", 3: "Long", 5: "Double", 8: "String",
                 9: "Object", 10: "Missing", 11: "Boolean", 0x200C: "Array"}
        name = names.get(self.tag, f"tag {self.tag}")
        return name if self.value is None else f"{name} {self.value!r}"


class Array:
    """A variant array: (lower bound, count) per dimension, then the items
    with the first index varying fastest."""

    MAX_ITEMS = 1 << 20

    def __init__(self, items, bounds=None):
        self.items = list(items)
        self.bounds = bounds if bounds is not None else [(0, len(self.items))]

    def __repr__(self):
        return f"Array{self.bounds}{self.items!r}"


def encode(value):
    """Value -> the (tag, variant) pair of a (qv) struct."""
    t = value.tag
    if t in (Value.EMPTY, Value.NULL):
        v = dbus.Byte(0)
    elif t == Value.INTEGER:
        v = dbus.Int16(value.value)
    elif t == Value.BOOLEAN:
        v = dbus.Int16(-1 if value.value else 0)
    elif t == Value.LONG:
        v = dbus.Int32(value.value)
    elif t == Value.MISSING:
        v = dbus.Int32(Value.PARAM_NOT_FOUND)
    elif t == Value.DOUBLE:
        v = dbus.Double(value.value)
    elif t == Value.STRING:
        v = dbus.String(value.value)
    elif t == Value.OBJECT:
        bus, path = value.value if value.value else ("", "/")
        v = dbus.Struct((dbus.String(bus), dbus.ObjectPath(path)), signature="so")
    elif t == Value.ARRAY:
        a = value.value
        bounds = dbus.Array([dbus.Struct((dbus.Int32(lb), dbus.Int32(n)), signature="ii") for lb, n in a.bounds],
                            signature="(ii)")
        items = dbus.Array([dbus.Struct(encode(item), signature="qv") for item in a.items], signature="(qv)")
        v = dbus.Struct((bounds, items), signature="a(ii)a(qv)")
    else:
        raise ValueError(f"no encoding for tag {t}")
    return dbus.UInt16(t), v


def decode_value(tag, v, depth=0):
    """(tag, variant payload) as dbus-python delivers it -> Value; raises
    AutomationError 5 for anything that does not match the contract."""

    def malformed(what):
        raise AutomationError(E_INVALID_CALL, "PythonHost", f"malformed value: {what}")

    if depth > 8:
        malformed("arrays nested too deep")
    tag = int(tag)
    if tag in (Value.EMPTY, Value.NULL):
        if not isinstance(v, dbus.Byte):
            malformed(f"tag {tag} needs y")
        return Value(tag)
    if tag == Value.INTEGER:
        if not isinstance(v, dbus.Int16):
            malformed("Integer needs n")
        return Value.integer(v)
    if tag == Value.BOOLEAN:
        if isinstance(v, dbus.Boolean):
            return Value.boolean(bool(v))
        if not isinstance(v, dbus.Int16):
            malformed("Boolean needs n or b")
        return Value.boolean(int(v) != 0)
    if tag == Value.LONG:
        if not isinstance(v, dbus.Int32):
            malformed("Long needs i")
        return Value.long(v)
    if tag == Value.MISSING:
        if not isinstance(v, dbus.Int32):
            malformed("Missing needs i")
        return Value(Value.MISSING)
    if tag == Value.DOUBLE:
        if not isinstance(v, dbus.Double):
            malformed("Double needs d")
        return Value.double(v)
    if tag == Value.STRING:
        if isinstance(v, dbus.String):
            return Value.string(str(v))
        if isinstance(v, dbus.Array) and all(isinstance(u, dbus.UInt16) for u in v):
            # Text that UTF-8 cannot carry crosses as its UTF-16 code units.
            units = b"".join(int(u).to_bytes(2, "little") for u in v)
            return Value.string(units.decode("utf-16-le", errors="surrogatepass"))
        malformed("String needs s or aq")
    if tag == Value.OBJECT:
        if not (isinstance(v, dbus.Struct) and len(v) == 2 and isinstance(v[0], dbus.String)
                and isinstance(v[1], dbus.ObjectPath)):
            malformed("Object needs (so)")
        return Value.object((str(v[0]), str(v[1])))
    if tag == Value.ARRAY:
        if not (isinstance(v, dbus.Struct) and len(v) == 2):
            malformed("Array needs (a(ii)a(qv))")
        bounds = [(int(b[0]), int(b[1])) for b in v[0]]
        if not 1 <= len(bounds) <= 2 or any(n < 0 for _, n in bounds):
            malformed("an array has one or two dimensions of a count >= 0")
        count = math.prod(n for _, n in bounds)
        if count != len(v[1]) or count > Array.MAX_ITEMS:
            malformed("the element count does not match the bounds")
        items = [decode_value(item[0], item[1], depth + 1) for item in v[1]]
        return Value(Value.ARRAY, Array(items, bounds))
    malformed(f"unknown tag {tag}")


# ---- objects and the bus ------------------------------------------------------

class Member:
    def __init__(self, kinds, min_args, max_args, fn):
        self.kinds, self.min_args, self.max_args, self.fn = kinds, min_args, max_args, fn


class AutomationObject:
    """An object of ours that peers call by member name (any letter case)."""

    type_name = "Object"
    party = "host"

    def __init__(self):
        self._members = {}

    def method(self, name, min_args, max_args, fn):
        self._members[(name.lower(), KIND_METHOD)] = Member({KIND_METHOD}, min_args, max_args, fn)

    def getter(self, name, fn, args=0):
        self._members[(name.lower(), KIND_GET)] = Member({KIND_GET}, args, args, fn)

    def setter(self, name, fn):
        self._members[(name.lower(), KIND_PUT)] = Member({KIND_PUT}, 1, 1, fn)

    def invoke(self, member, kind, args):
        kinds = (KIND_METHOD, KIND_GET) if kind == 3 else (kind,)
        entry = next((self._members[(member.lower(), k)] for k in kinds if (member.lower(), k) in self._members), None)
        if entry is None:
            raise AutomationError(E_UNKNOWN_MEMBER, f"{self.type_name}.{member}",
                                  "Object doesn't support this property or method")
        if not entry.min_args <= len(args) <= entry.max_args:
            raise AutomationError(E_ARG_COUNT, f"{self.type_name}.{member}",
                                  "Wrong number of arguments or invalid property assignment")
        result = entry.fn(args)
        return result if result is not None else Value.empty()


class Bus:
    """Our side of the automation calls: exports our objects, calls the
    peers' objects asynchronously, and keeps the reference counts."""

    def __init__(self, connection, log):
        self.conn = connection
        self.log = log
        self.unique_name = connection.get_unique_name()
        self.exports = {}     # path -> [object, {holder: count}, published]
        self.paths = {}       # id(object) -> path
        self.held = {}        # (bus name, path) -> references we hold
        self.next_id = 1
        connection.add_message_filter(self._filter)

    # -- exports -------------------------------------------------------------

    def publish(self, path, obj):
        self.exports[path] = [obj, {}, True]
        self.paths[id(obj)] = path

    def address_of(self, obj, receiver):
        """The (bus name, path) of our object, counted for `receiver`."""
        path = self.paths.get(id(obj))
        if path is None:
            # The party in the path lets the peer's call trace name it.
            path = f"{OBJECT_PREFIX}{obj.party}/{self.next_id}"
            self.next_id += 1
            self.exports[path] = [obj, {}, False]
            self.paths[id(obj)] = path
        holders = self.exports[path][1]
        if receiver and receiver != self.unique_name:
            holders[receiver] = holders.get(receiver, 0) + 1
        return (self.unique_name, path)

    def object_at(self, address):
        """Our object for an address of ours, or None."""
        bus, path = address
        if bus != self.unique_name:
            return None
        entry = self.exports.get(path)
        return entry[0] if entry else None

    def _drop(self, path, holder, count):
        entry = self.exports.get(path)
        if not entry or holder not in entry[1]:
            return
        entry[1][holder] -= count
        if entry[1][holder] <= 0:
            del entry[1][holder]
        if not entry[1] and not entry[2]:
            del self.exports[path]
            self.paths.pop(id(entry[0]), None)
            self.log(f"released our {entry[0].type_name} at {path}")

    # -- values crossing ---------------------------------------------------------

    def to_wire(self, value, receiver):
        return encode(self._addressed(value, receiver))

    def _addressed(self, value, receiver):
        """The value with each object of ours replaced by its address."""
        if value.tag == Value.OBJECT and isinstance(value.value, AutomationObject):
            return Value.object(self.address_of(value.value, receiver))
        if value.tag == Value.OBJECT and self.object_at(value.value or ("", "/")) is not None:
            # Our own address coming back (a by-reference argument): the peer
            # counts it again, so we do too.
            return Value.object(self.address_of(self.object_at(value.value), receiver))
        if value.tag == Value.ARRAY:
            items = [self._addressed(i, receiver) for i in value.value.items]
            return Value(Value.ARRAY, Array(items, value.value.bounds))
        return value

    def from_wire(self, tag, v, sender):
        value = decode_value(tag, v)
        self._note_received(value, sender)
        return value

    def _note_received(self, value, sender):
        if value.tag == Value.ARRAY:
            for item in value.value.items:
                self._note_received(item, sender)
        elif value.is_object and value.value[0] != self.unique_name:
            bus, path = value.value
            if bus != sender:
                # A third party's object: count ourselves in with its owner.
                self._send_oneway(bus, path, "AddRef", 1)
            self.held[value.value] = self.held.get(value.value, 0) + 1

    def _send_oneway(self, bus, path, member, count):
        m = dbus.lowlevel.MethodCallMessage(bus, path, INTERFACE, member)
        m.append(dbus.UInt32(count), signature="u")
        m.set_no_reply(True)
        m.set_auto_start(False)
        self.conn.send_message(m)

    def release_all(self):
        for (bus, path), count in sorted(self.held.items()):
            self._send_oneway(bus, path, "Release", count)
        n = sum(self.held.values())
        self.held.clear()
        self.conn.flush()
        return n

    # -- outgoing calls ---------------------------------------------------------

    def invoke(self, target, member, kind, args, on_result, on_error, owner=None):
        """Calls `member` on the peer object `target` (bus name, path) without
        waiting. args: list of (by_ref, Value). on_result(Value, {index:
        Value}); on_error(AutomationError). `owner` is the unique name of the
        object's process when `target` names it by a well-known name."""
        bus, path = target
        owner = owner or bus
        wire = dbus.Array([dbus.Struct((dbus.Boolean(ref),) + self.to_wire(v, owner), signature="bqv")
                           for ref, v in args], signature="(bqv)")

        def reply(tag, value, byref):
            try:
                result = self.from_wire(tag, value, owner)
                outs = {int(i): self.from_wire(t, v, owner) for i, t, v in byref}
            except AutomationError as e:
                on_error(e)
                return
            on_result(result, outs)

        def error(e):
            on_error(automation_error_of(e, f"{member} on {bus}"))

        self.conn.call_async(bus, path, INTERFACE, "Invoke", "sya(bqv)", (member, dbus.Byte(kind), wire),
                             reply, error, timeout=CALL_TIMEOUT_S)

    # -- incoming calls -----------------------------------------------------------

    def _filter(self, conn, msg):
        if msg.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        path = msg.get_path()
        entry = self.exports.get(path)
        if entry is None:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        interface, member = msg.get_interface(), msg.get_member()
        try:
            if interface in (None, INTERFACE) and member == "Invoke":
                self._serve_invoke(msg, entry[0])
            elif interface in (None, INTERFACE) and member in ("AddRef", "Release"):
                self._serve_count(msg, path, member == "AddRef")
            elif interface in (None, "org.freedesktop.DBus.Introspectable") and member == "Introspect":
                self._reply(msg, "s", (INTROSPECTION,))
            else:
                self._reply_error(msg, "org.freedesktop.DBus.Error.UnknownMethod",
                                  f"no method {interface}.{member} at {path}")
        except Exception:  # noqa: BLE001 - nothing a peer sends may end the host
            traceback.print_exc()
            self._reply_automation_error(msg, AutomationError(E_INTERNAL, "PythonHost", "internal error"))
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    def _serve_invoke(self, msg, obj):
        sender = msg.get_sender()
        # A caller may add which of its parties calls (s); we need not know.
        if msg.get_signature() not in ("sya(bqv)", "sya(bqv)s"):
            self._reply_automation_error(msg, AutomationError(
                E_INVALID_CALL, "PythonHost", "Invoke takes (s member, y kind 1|2|4, a(bqv) args)"))
            return
        member, kind, wire = msg.get_args_list()[:3]
        kind = int(kind)
        try:
            if kind not in (1, 2, 3, 4):
                raise AutomationError(E_INVALID_CALL, "PythonHost", f"no call kind {kind}")
            args = [self.from_wire(tag, v, sender) for _, tag, v in wire]
            by_ref = [bool(ref) for ref, _, _ in wire]
            result = obj.invoke(str(member), kind, args)
            out = dbus.Array([dbus.Struct((dbus.UInt32(i),) + self.to_wire(args[i], sender), signature="uqv")
                              for i in range(len(args)) if by_ref[i]], signature="(uqv)")
            self._reply(msg, "qva(uqv)", self.to_wire(result, sender) + (out,))
        except AutomationError as e:
            self._reply_automation_error(msg, e)

    def _serve_count(self, msg, path, add):
        sender = msg.get_sender()
        args = msg.get_args_list()
        if msg.get_signature() == "u":
            if add:
                holders = self.exports[path][1]
                holders[sender] = holders.get(sender, 0) + int(args[0])
            else:
                self._drop(path, sender, int(args[0]))
        if not msg.get_no_reply():
            self._reply(msg, "", ())

    def _reply(self, msg, signature, values):
        if msg.get_no_reply():
            return
        reply = dbus.lowlevel.MethodReturnMessage(msg)
        if signature:
            reply.append(signature=signature, *values)
        self.conn.send_message(reply)

    def _reply_error(self, msg, name, text):
        if not msg.get_no_reply():
            self.conn.send_message(dbus.lowlevel.ErrorMessage(msg, name, text))

    def _reply_automation_error(self, msg, e):
        if msg.get_no_reply():
            return
        reply = dbus.lowlevel.ErrorMessage(msg, ERROR_NAME, str(e))
        reply.append(dbus.Int32(e.number), e.source, e.description, signature="iss")
        self.conn.send_message(reply)


INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kestrine.Automation1">
    <method name="Invoke">
      <arg name="member" type="s" direction="in"/>
      <arg name="kind" type="y" direction="in"/>
      <arg name="args" type="a(bqv)" direction="in"/>
      <arg name="tag" type="q" direction="out"/>
      <arg name="value" type="v" direction="out"/>
      <arg name="byref" type="a(uqv)" direction="out"/>
    </method>
    <method name="AddRef"><arg name="count" type="u" direction="in"/></method>
    <method name="Release"><arg name="count" type="u" direction="in"/></method>
  </interface>
</node>
"""


def automation_error_of(e, what):
    """A D-Bus error from a call as an AutomationError."""
    if isinstance(e, AutomationError):
        return e
    if isinstance(e, dbus.DBusException):
        args = e.args
        if e.get_dbus_name() == ERROR_NAME and len(args) >= 4:
            return AutomationError(int(args[1]), str(args[2]), str(args[3]))
        return AutomationError(462, what, f"{e.get_dbus_name()}: {e.get_dbus_message()}")
    return AutomationError(E_INTERNAL, what, str(e))


# ---- the host's objects -------------------------------------------------------

class Machine(AutomationObject):
    """The machine stand-in: the machine data object the agent reads
    ("Dravmor.Dravmor"), and the controller that carries out the commands
    posted through the host context and leaves their results here.

    Effects of a command at its completion (every one sets S0 = 0 first):
      "#%B62,2"  S0D = "%0" (ready)       "GT"     S0D = the active tip
      "GT " tip  selects the tip          "M9"     S7, S8 = the head angles
      "CP"       s(2..4, 0) = the probe's position
      a touch on the armed measure command: s(2..4, 0) = the touched point,
      the probe then backs off BACK_OFF mm along Z."""

    type_name = "Dravmor"
    party = "machine"
    TIP, HEAD_A, HEAD_B = "T1", 45.0, 90.0
    BACK_OFF = 2.0

    def __init__(self):
        super().__init__()
        self.values = {"mponline": Value.boolean(True), "s0": Value.integer(0), "s0d": Value.string(""),
                       "s7": Value.double(0), "s8": Value.double(0), "s1": Value.double(0)}
        self.results = {}
        self.position = (0.0, 0.0, 100.0)
        self.initialized_with = None
        self.method("Initialize", 2, 2, self._initialize)
        for name in ("MpOnLine", "S0", "S0D", "S7", "S8", "s1"):
            self.getter(name, lambda a, key=name.lower(): self.values[key])
        self.getter("s", self._s, args=2)

    def _initialize(self, args):
        self.initialized_with = args
        return Value.boolean(True)

    def _s(self, args):
        key = (int(args[0].number()), int(args[1].number()))
        return Value.double(self.results.get(key, 0.0))

    def set_point(self, p):
        for i, x in zip((2, 3, 4), p):
            self.results[(i, 0)] = float(x)

    def apply(self, text):
        self.values["s0"] = Value.integer(0)
        if text == "#%B62,2":
            self.values["s0d"] = Value.string("%0")
        elif text == "GT":
            self.values["s0d"] = Value.string(self.TIP)
        elif text.startswith("GT "):
            self.values["s0d"] = Value.string(text[3:])
        elif text == "M9":
            self.values["s7"] = Value.double(self.HEAD_A)
            self.values["s8"] = Value.double(self.HEAD_B)
        elif text == "CP":
            self.set_point(self.position)

    def touch(self, point):
        self.set_point(point)
        self.position = (point[0], point[1], point[2] + self.BACK_OFF)


class DataPort(AutomationObject):
    """The messenger data port ("Pellow.OleDataPort"): prints what the agent
    sends and tells the run."""

    type_name = "OleDataPort"
    party = "dataport"

    def __init__(self, run):
        super().__init__()
        self.run = run
        self.agent = None
        self.method("Initialize", 1, 1, self._initialize)
        self.method("Terminate", 0, 0, self._terminate)
        self.method("SendCMMReady", 0, 0, lambda a: run.on_cmm_ready())
        self.method("SendMeasurementResult", 7, 7, lambda a: run.on_result(a))
        self.method("SendTipInfo", 2, 2, lambda a: run.note(f"tip {a[0].text()}, radius {a[1].number():g}"))
        self.method("SendDatumInfo", 1, 1, lambda a: run.note(f"datum {a[0].text()}"))
        self.method("WorkingPlane", 1, 1, lambda a: run.note(f"working plane {a[0].number():g}"))
        for name in ("OnKeyDownRCURETURN", "PostEnable", "PostDisable", "TerminateRectangularPattern",
                     "TerminateShape", "ResetRectangularPatternScanning", "ResetShapeScanning",
                     "AbortRectangularPattern", "AbortShape"):
            self.method(name, 0, 0, lambda a, n=name: run.note(f"data port: {n}"))

    def _initialize(self, args):
        if not args[0].is_object:
            raise AutomationError(424, "OleDataPort.Initialize", "Object required")
        self.agent = args[0].value
        return Value.boolean(True)

    def _terminate(self, args):
        self.agent = None
        self.run.note("data port: Terminate")


class HostContext(AutomationObject):
    """The host context handed to Agent.Initialize: the command channel,
    the machine's properties, and the host's side of the agent's life."""

    type_name = "HostContext"

    def __init__(self, run):
        super().__init__()
        self.run = run
        self.properties = {
            "language": Value.long(1033), "commondataprocess": Value.long(os.getpid()),
            "commondatahandle": Value.long(1), "lasterrorstatus": Value.long(0),
            "userkey": Value.string("Users\\Operator"), "machinekey": Value.string("Machines\\CMM1"),
            "programinformationfile": Value.string(""),
        }
        for name in ("Language", "CommonDataProcess", "CommonDataHandle", "LastErrorStatus", "UserKey",
                     "MachineKey", "ProgramInformationFile"):
            self.getter(name, lambda a, key=name.lower(): self.properties[key])
        self.setter("ProgramInformationFile", self._put_information_file)
        self.method("CommandPost", 3, 3, lambda a: Value.long(run.post(a[0].text())))
        self.method("CommandPostPriority", 1, 1, lambda a: run.note(f"priority command {a[0].text()}"))
        self.method("CommandAbortCurrent", 0, 0, lambda a: run.abort_current())
        self.method("MachineProperty", 1, 1, self._machine_property)
        self.method("AgentStart", 1, 1, lambda a: run.note(f"AgentStart {a[0].text()}"))
        self.method("AgentComplete", 1, 1, lambda a: run.on_agent_complete(a[0]))
        self.method("AgentAbort", 0, 0, lambda a: run.note("AgentAbort"))
        self.method("AgentShowTop", 0, 0, lambda a: None)
        self.method("MonitorAttach", 2, 2, lambda a: run.on_monitor_attach(a[0]))
        self.method("MonitorDetach", 1, 1, lambda a: run.on_monitor_detach(a[0]))
        self.method("MonitorEventPost", 2, 2, lambda a: run.note(f"host event {a[0].number():g} posted"))
        self.method("MonitorMessagePost", 3, 3, lambda a: run.note(f"message to the monitor at {a[0].text()}"))

    def _put_information_file(self, args):
        self.properties["programinformationfile"] = Value.string(args[0].text())
        self.run.note(f"program information file {args[0].text()}")

    def _machine_property(self, args):
        name = args[0].text().lower()
        if name == "serialnumber":
            return Value.string("PY-0001")
        if name == "dccavailable":
            return Value.boolean(True)
        return Value.null()


class ClassFactory(AutomationObject):
    type_name = "ClassFactory"

    def __init__(self, run):
        super().__init__()
        self.run = run
        self.method("CreateObject", 1, 1, self._create)

    def _create(self, args):
        prog_id = args[0].text()
        obj = {"dravmor.dravmor": lambda: self.run.machine,
               "pellow.oledataport": lambda: DataPort(self.run)}.get(prog_id.lower(), lambda: None)()
        if obj is None:
            raise AutomationError(E_CANNOT_CREATE, prog_id, "ActiveX component can't create object")
        self.run.note(f"created {prog_id} for the agent")
        return Value(Value.OBJECT, obj)


# ---- the run ------------------------------------------------------------------

TOUCHES = [(12.0, 12.0, 40.0), (12.0, 68.0, 40.0), (48.0, 40.0, 40.0)]
TOUCH_DELAY_MS = 100
COMMAND_TIME_MS = 5
SERVER_POLL_MS = 50


class Run:
    def __init__(self, options, connection):
        self.options = options
        self.loop = GLib.MainLoop()
        self.bus = Bus(connection, self.note)
        self.machine = Machine()
        self.host = HostContext(self)
        self.bus.publish(FACTORY_PATH, ClassFactory(self))
        self.phase = "connecting"
        self.failure = None
        self.agent = None           # (bus name, path) of the agent
        self.server = None          # the server's unique name
        self.monitors = []
        self.next_id = 1
        self.pending = {}           # id -> text, in posting order
        self.measure_id = 0         # the armed measure command
        self.touch_planned = False
        self.completions = []       # ids due, reported one at a time
        self.reporting = False
        self.cmm_ready = False
        self.results = []
        self.agent_complete = []
        self.terminate_returned = False
        self.server_polls = int(options.server_wait * 1000 / SERVER_POLL_MS)

    def note(self, text):
        if self.options.verbose:
            print(f"  {text}", flush=True)

    def say(self, text):
        print(text, flush=True)

    def fail(self, why):
        if self.failure is None:
            self.failure = why
            self.phase = "failed"
        self.loop.quit()

    def guarded(self, fn):
        """A main-loop callback that never lets an exception out."""
        def run(*args):
            try:
                fn(*args)
            except Exception as e:  # noqa: BLE001
                traceback.print_exc()
                self.fail(f"internal error: {e}")
            return False
        return run

    # -- start -------------------------------------------------------------------

    def start(self):
        GLib.timeout_add(int(self.options.timeout * 1000), self.guarded(self._deadline))
        GLib.idle_add(self.guarded(self._wait_for_server))
        self.loop.run()

    def _deadline(self):
        self.fail(f"the run took longer than {self.options.timeout:g} s (phase: {self.phase})")

    def _wait_for_server(self):
        if self.phase != "connecting":
            return
        name = self.options.server
        if self.bus.conn.name_has_owner(name):
            self.server = self.bus.conn.get_name_owner(name)
            self.phase = "creating"
            self.say(f"server {name} is {self.server}; creating Kestrine.Agent")
            self.bus.invoke((name, FACTORY_PATH), "CreateObject", KIND_METHOD,
                            [(False, Value.string("Kestrine.Agent"))],
                            self.guarded(self._agent_created), self.guarded(self._call_failed("CreateObject")),
                            owner=self.server)
            return
        self.server_polls -= 1
        if self.server_polls <= 0:
            self.fail(f"no server took the name {name} within {self.options.server_wait:g} s")
            return
        GLib.timeout_add(SERVER_POLL_MS, self.guarded(self._wait_for_server))

    def _call_failed(self, what):
        def failed(e):
            self.fail(f"{what} failed: {e}")
        return failed

    def _agent_created(self, result, outs):
        if not result.is_object:
            self.fail(f"CreateObject(\"Kestrine.Agent\") gave {result!r}, not an object")
            return
        self.agent = result.value
        self.say(f"agent at {self.agent[0]} {self.agent[1]}; Initialize")
        self.call_agent("Initialize", [(True, Value(Value.OBJECT, self.host)), (True, Value.string(""))],
                        self._initialized)

    def call_agent(self, member, args, done=None, kind=KIND_METHOD):
        self.bus.invoke(self.agent, member, kind, args, self.guarded(done or (lambda r, o: None)),
                        self.guarded(self._call_failed(member)))

    def _initialized(self, result, outs):
        if result.tag not in (Value.INTEGER, Value.LONG, Value.BOOLEAN) or result.number() != -1:
            self.fail(f"Initialize returned {result!r}, not True (-1)")
            return
        if self.machine.initialized_with is None:
            self.fail("Initialize returned True without initializing the machine data object")
            return
        self.phase = "starting"
        self.say("agent initialized; bringing the machine into service")
        # The loaded probe, as a host announces it: tip event 0 with its name.
        for monitor in self.monitors:
            event = Value.integer(6)
            data = Value(Value.ARRAY, Array([Value.integer(0), Value.string("P1")]))
            self.bus.invoke(monitor, "ProcessEvent", KIND_METHOD, [(True, event), (True, data)],
                            self.guarded(lambda r, o: None), self.guarded(self._call_failed("ProcessEvent")))

    # -- the command channel ------------------------------------------------------

    def post(self, text):
        command_id = self.next_id
        self.next_id += 1
        self.pending[command_id] = text
        self.note(f"-> {text} (#{command_id})")
        if text.startswith("QQ $CR"):
            if self.measure_id in self.pending:
                # One measurement at a time: the older one ends without a point.
                self._due(self.measure_id)
            self.measure_id = command_id
            self._plan_touch()
        else:
            GLib.timeout_add(COMMAND_TIME_MS, self.guarded(lambda: self._due(command_id)))
        return command_id

    def abort_current(self):
        # The running command is the oldest one not yet reported; it ends now,
        # its completion reported from the main loop like any other.
        self.note("CommandAbortCurrent")
        if self.pending:
            oldest = next(iter(self.pending))
            GLib.idle_add(self.guarded(lambda: self._due(oldest)))

    def _due(self, command_id):
        if command_id in self.pending and command_id not in self.completions:
            self.completions.append(command_id)
            self._report_next()

    def _report_next(self):
        if self.reporting or not self.completions or self.phase in ("done", "failed"):
            return
        command_id = self.completions.pop(0)
        text = self.pending.pop(command_id, None)
        if text is None:
            self._report_next()
            return
        if command_id == self.measure_id:
            self.measure_id = 0
        else:
            self.machine.apply(text)
        self.note(f"<- {text} (#{command_id})")
        self.reporting = True
        self.call_agent("CommandComplete", [(True, Value.long(command_id))], self._reported)

    def _reported(self, result, outs):
        self.reporting = False
        self._report_next()
        self._check_finished()

    # -- touches ------------------------------------------------------------------

    def on_cmm_ready(self):
        self.cmm_ready = True
        self.phase = "measuring"
        self.say("machine ready (SendCMMReady); taking three touches")
        self._plan_touch()

    def _plan_touch(self):
        if (self.cmm_ready and self.measure_id and not self.touch_planned
                and len(self.results) < len(TOUCHES) and self.phase == "measuring"):
            self.touch_planned = True
            GLib.timeout_add(TOUCH_DELAY_MS, self.guarded(self._touch))

    def _touch(self):
        self.touch_planned = False
        if not self.measure_id or self.measure_id not in self.pending:
            return
        point = TOUCHES[len(self.results)]
        self.machine.touch(point)
        self.note(f"probe touches at {point}")
        self._due(self.measure_id)

    def on_result(self, args):
        n = len(self.results) + 1
        if n > len(TOUCHES):
            self.fail(f"a measurement result after the last touch: {args!r}")
            return
        if any(a.tag != Value.DOUBLE for a in args[:6]) or args[6].tag != Value.BOOLEAN or args[6].value:
            self.fail(f"result {n} is not six doubles and False: {args!r}")
            return
        values = [a.value for a in args[:6]]
        touched = TOUCHES[n - 1]
        expected = list(touched) + [0.0, 0.0, -Machine.BACK_OFF]
        self.say("point {}: X {:.3f} Y {:.3f} Z {:.3f}  difference ({:.3f}, {:.3f}, {:.3f})".format(n, *values))
        if any(abs(v - e) > 1e-9 for v, e in zip(values, expected)):
            self.fail(f"point {n} should be {expected}, is {values}")
            return
        self.results.append(values)
        if len(self.results) == len(TOUCHES):
            # Never inside the agent's call: Terminate goes out from the loop.
            GLib.idle_add(self.guarded(self._terminate))
        else:
            self._plan_touch()

    # -- the end ------------------------------------------------------------------

    def _terminate(self):
        self.phase = "ending"
        self.say("three points received; Terminate")
        self.call_agent("Terminate", [], self._terminated)

    def _terminated(self, result, outs):
        self.terminate_returned = True
        self._check_finished()

    def on_agent_complete(self, aborted):
        self.agent_complete.append(aborted)
        self.say(f"AgentComplete({'True' if aborted.number() else 'False'})")
        if self.phase != "ending":
            self.fail(f"AgentComplete before Terminate (phase {self.phase})")

    def on_monitor_attach(self, monitor):
        if not monitor.is_object:
            raise AutomationError(424, "HostContext.MonitorAttach", "Object required")
        if monitor.value not in self.monitors:
            self.monitors.append(monitor.value)

    def on_monitor_detach(self, monitor):
        if monitor.is_object and monitor.value in self.monitors:
            self.monitors.remove(monitor.value)

    def _check_finished(self):
        if self.phase != "ending" or not self.terminate_returned or self.reporting or self.completions:
            return
        if len(self.agent_complete) != 1:
            self.fail(f"expected one AgentComplete, got {len(self.agent_complete)}")
            return
        if self.agent_complete[0].number() != 0:
            self.fail("AgentComplete reported an aborted agent")
            return
        # The agent has let go of the host context, the machine data object
        # and the data port before Terminate returned (the Release messages
        # came before its reply), so only the class factory is left.
        held = [f"{e[0].type_name} at {path}" for path, e in self.bus.exports.items() if e[1]]
        if held:
            self.fail("the server still holds " + ", ".join(held) + " after Terminate returned")
            return
        self.phase = "done"
        self.loop.quit()

    def finish(self):
        released = self.bus.release_all()
        self.note(f"released {released} references to the server's objects")
        if self.failure:
            print(f"host.py: {self.failure}", file=sys.stderr)
            return 1
        self.say(f"done: {len(self.results)} points, one AgentComplete(False)")
        return 0


def main(argv):
    parser = argparse.ArgumentParser(description="A Python host application for kestrine serve.")
    parser.add_argument("--address", help="D-Bus address (default: $DBUS_SESSION_BUS_ADDRESS)")
    parser.add_argument("--name", default="org.kestrine.example.PythonHost", help="our bus name")
    parser.add_argument("--server", default="org.kestrine.Kestrine1", help="the server's bus name")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds the whole run may take")
    parser.add_argument("--server-wait", type=float, default=20.0,
                        help="seconds to wait for the server to take its name")
    parser.add_argument("--verbose", action="store_true", help="print every command and call")
    options = parser.parse_args(argv)
    if not options.timeout > 0 or not options.server_wait > 0:
        parser.error("--timeout and --server-wait take a positive number of seconds")

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    address = options.address or os.environ.get("DBUS_SESSION_BUS_ADDRESS")
    if not address:
        print("host.py: no bus: give --address or set DBUS_SESSION_BUS_ADDRESS", file=sys.stderr)
        return 2
    try:
        connection = dbus.bus.BusConnection(address)
    except dbus.DBusException as e:
        print(f"host.py: cannot connect to {address}: {e.get_dbus_message()}", file=sys.stderr)
        return 2

    run = Run(options, connection)
    # Take the name before anything else: the agent finds our classes by it.
    reply = connection.request_name(options.name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if reply != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print(f"host.py: the bus name {options.name} is taken", file=sys.stderr)
        return 1
    print(f"host {options.name} is {connection.get_unique_name()}", flush=True)
    run.start()
    return run.finish()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
