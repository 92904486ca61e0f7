"""A host's connection to Kestrine: its objects on the bus, the calls it
makes, and the waits in which it serves the calls that arrive meanwhile.

Design notes
------------
Re-entrancy. The agent has one thread and calls the host while the host
waits for the agent (Initialize creates the machine data object through the
host's class factory). So a call never blocks the bus: it goes out
asynchronously and the caller iterates the GLib main loop until its reply
arrives, serving the agent's calls to the host's objects meanwhile. Those
calls are answered inside their own dispatch, where libdbus cannot dispatch
again: a call made from inside a member of a HostObject raises
AutomationError 5 instead of hanging. Such a member schedules its work with
`Session.later`, which runs it from the main loop (command completions
always go this way, never inside CommandPost).

References. An object of ours that we send to a peer counts one reference
for that peer, given back with Release; an unpublished object that no peer
holds any more is unexported. An object of a peer's that we receive counts
one reference that we hold (AddRef to its owner first when a third party
sent it); `close` gives all of them back. A posted call (no reply expected)
sends nothing back, so what it returns or passes by reference is never
encoded and counts for no peer.

Ends. Every wait has a deadline: a call's is its timeout (the bus's own
NoReply as well), `wait_until`'s the one given.

Direct connections. The first call to the server (the owner of
org.kestrine.Kestrine1, by its unique name) asks it for its socket and, when
the socket passes the checks of DirectLink, says Hello on it: from then on
every call, AddRef and Release to the server goes that way, naming our
unique name as its sender, and the server's calls to our objects come that
way, served by the same filter as bus calls. One attempt per unique name;
any failure keeps to the bus without a word. The socket's hang-up is the
server's departure: the calls waiting on it fail with error 462, and later
ones go to the bus, which knows the name no more. Calls to a well-known
name keep to the bus (the bus may have to start the server).
"""

import sys
import time
import traceback
import xml.etree.ElementTree as ElementTree
from collections import namedtuple

import dbus
import dbus.bus
import dbus.lowlevel
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

from .direct import DIRECT_INTERFACE, DIRECT_PATH, DirectLink, runtime_folder, socket_path_allowed
from .errors import E_UNREACHABLE, AutomationError, from_dbus
from .objects import ClassFactory, HostObject, KIND_GET, KIND_METHOD, KIND_PUT
from .values import E_INVALID_CALL, Value, decode, encode, from_python, to_python

SERVER_NAME = "org.kestrine.Kestrine1"
AGENT_PROG_ID = "Kestrine.Agent"
FACTORY_PATH = "/org/kestrine/ClassFactory"
OBJECT_PREFIX = "/org/kestrine/object/"
AUTOMATION = "org.kestrine.Automation1"
FACTORY_INTERFACE = "org.kestrine.ClassFactory1"
PROPERTIES = "org.freedesktop.DBus.Properties"
INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"
DIAGNOSTICS_PATH = "/org/kestrine/Diagnostics"
DIAGNOSTICS_INTERFACE = "org.kestrine.Diagnostics1"

CALL_TIMEOUT_S = 30.0

# The result of a call with its by-reference arguments after the call: by
# parameter name for a typed call, by argument index for Invoke.
Reply = namedtuple("Reply", "result outs")

_INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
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


class Session:
    """One connection to a bus: the host's objects on it and its calls.

    `address` is a D-Bus address; None means the session bus. Calls to
    the server take its direct connection when the environment allows
    (KESTRINE_DIRECT not 0, XDG_RUNTIME_DIR set, read here). Raises
    AutomationError 440 when the bus cannot be reached."""

    def __init__(self, address=None, call_timeout=CALL_TIMEOUT_S):
        self._mainloop = DBusGMainLoop()
        try:
            self.conn = dbus.bus.BusConnection(address or dbus.bus.BusConnection.TYPE_SESSION,
                                               mainloop=self._mainloop)
        except dbus.DBusException as e:
            raise from_dbus(e, "kestrine.Session") from None
        self.call_timeout = call_timeout
        self.unique_name = self.conn.get_unique_name()
        self._exports = {}     # path -> [object, {holder: count}, published]
        self._paths = {}       # id(object) -> path
        self._held = {}        # (bus name, path) -> references we hold
        self._remotes = {}     # (bus name, path) -> RemoteObject
        self._next_id = 1
        self._serving = 0      # depth of incoming calls being answered
        self._factory = None
        self._closed = False
        self._runtime = runtime_folder()
        self._links = {}          # unique name -> DirectLink, once said Hello on
        self._direct_tried = set()
        self.conn.add_message_filter(self._filter)

    # -- the host's side ------------------------------------------------------------

    def take_name(self, name):
        """Takes the well-known bus name that the host's classes are
        registered with; raises AutomationError 440 when it is taken."""
        reply = self.conn.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        if reply not in (dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER, dbus.bus.REQUEST_NAME_REPLY_ALREADY_OWNER):
            raise AutomationError(440, "kestrine.Session", f"the bus name {name} is taken")

    def serve_class(self, prog_id, make):
        """Serves `prog_id` through the class factory this session publishes
        at /org/kestrine/ClassFactory; `make()` returns a HostObject. Take
        the name the class is registered with before the agent needs it."""
        if self._factory is None:
            self._factory = ClassFactory()
            self.publish(FACTORY_PATH, self._factory)
        self._factory.add_class(prog_id, make)

    def publish(self, path, obj):
        """Exports `obj` at `path` for as long as the session lives."""
        self._exports[path] = [obj, {}, True]
        self._paths[id(obj)] = path

    def held_by_peers(self):
        """The host's objects that a peer still holds, as {path: object}
        (published ones only while a peer counts them)."""
        return {path: e[0] for path, e in self._exports.items() if e[1]}

    def is_direct(self, name):
        """Whether calls to the unique bus name `name` go on a direct
        connection."""
        return name in self._links

    # -- Kestrine's side ----------------------------------------------------------------

    def create_object(self, prog_id=AGENT_PROG_ID, server=SERVER_NAME):
        """Creates `prog_id` through the class factory of `server`, which the
        bus starts when none runs and a service file names it; returns the
        RemoteObject, of which we hold one reference. Raises AutomationError
        (429 when nothing was made)."""
        path = self._call(server, FACTORY_PATH, FACTORY_INTERFACE, "CreateObject", "s", (prog_id,),
                          f"{server} CreateObject")[0]
        try:
            owner = str(self.conn.get_name_owner(server))
        except dbus.DBusException as e:
            # The server left right after answering: what we were given is gone.
            raise from_dbus(e, f"{server} CreateObject") from None
        key = (owner, str(path))
        self._held[key] = self._held.get(key, 0) + 1
        return self._remote(key)

    def create_agent(self, server=SERVER_NAME):
        """The agent (Kestrine.Agent) from `server`'s class factory."""
        return self.create_object(AGENT_PROG_ID, server)

    def diagnostics(self, server=SERVER_NAME):
        """The live agent's state from `server`'s org.kestrine.Diagnostics1,
        as {property: value}."""
        values = self._call(server, DIAGNOSTICS_PATH, PROPERTIES, "GetAll", "s", (DIAGNOSTICS_INTERFACE,),
                            f"{server} Diagnostics")[0]
        return {str(k): _plain(v) for k, v in values.items()}

    # -- the main loop ------------------------------------------------------------------

    def later(self, fn, delay_ms=0):
        """Runs `fn()` from the main loop after `delay_ms`, once; an
        exception it raises is printed, never let out into the loop."""
        def run():
            try:
                fn()
            except Exception:  # noqa: BLE001 - nothing may end the main loop
                traceback.print_exc()
            return False
        if delay_ms:
            GLib.timeout_add(int(delay_ms), run)
        else:
            GLib.idle_add(run)

    def wait_until(self, condition, timeout):
        """Serves calls and runs `later` work until `condition()` holds or
        `timeout` seconds have passed; returns whether it holds."""
        self._check_not_serving("a wait")
        context = GLib.MainContext.default()
        expired = []
        source = GLib.timeout_add(max(1, int(timeout * 1000)), lambda: expired.append(True) and False)
        try:
            while not condition() and not expired:
                context.iteration(True)
        finally:
            if not expired:
                GLib.source_remove(source)
        return bool(condition())

    def close(self):
        """Gives back every reference we hold and leaves the bus; a second
        close does nothing."""
        if self._closed:
            return
        self._closed = True
        for (bus, path), count in sorted(self._held.items()):
            self._send_count(bus, path, "Release", count)
        self._held.clear()
        for link in list(self._links.values()):
            link.close()
        self._links.clear()
        self.conn.flush()
        self.conn.close()

    # -- calls out ----------------------------------------------------------------------

    def _call(self, bus, path, interface, member, signature, args, what, timeout=None, via=None, on_bus=False):
        """A call that serves incoming calls while it waits, on `via` (a
        DirectLink), else on the bus when `on_bus`, else on the link to
        `bus` if there is one; its reply's values, or AutomationError."""
        self._check_not_serving(f"the call {member}")
        if via is None and not on_bus:
            self._try_direct(bus)
            via = self._links.get(bus)
        timeout = timeout or self.call_timeout
        msg = dbus.lowlevel.MethodCallMessage(bus, path, interface, member)
        if signature:
            msg.append(signature=signature, *args)
        if bus.startswith(":"):
            msg.set_auto_start(False)   # nothing starts a unique name; say so
        outcome = []

        def answered(reply):
            if isinstance(reply, dbus.lowlevel.ErrorMessage):
                outcome.append((False, dbus.DBusException(*reply.get_args_list(), name=reply.get_error_name())))
            else:
                outcome.append((True, tuple(reply.get_args_list())))

        conn = via.conn if via else self.conn
        if via:
            msg.set_sender(self.unique_name)
        conn.send_message_with_reply(msg, answered, timeout, require_main_loop=True)
        # The bus answers NoReply by the timeout; a little longer is a bound
        # for a bus that does not even do that. A link that hangs up takes
        # its calls with it.
        if not self.wait_until(lambda: outcome or (via and not via.alive), timeout + 5) or not outcome:
            raise AutomationError(E_UNREACHABLE, what, "no answer" if not via or via.alive else
                                  f"{bus} left: its direct connection hung up")
        ok, values = outcome[0]
        if not ok:
            raise from_dbus(values, what)
        return values

    # -- direct connections -------------------------------------------------------------

    def _try_direct(self, peer):
        """Opens the direct connection to `peer` when it is the server and
        no attempt was made yet; any failure leaves it on the bus."""
        if (self._runtime is None or not peer.startswith(":") or peer in self._direct_tried
                or peer == self.unique_name):
            return
        self._direct_tried.add(peer)
        try:
            # Only the server is asked: another peer has no business with
            # our calls off the bus.
            if str(self.conn.get_name_owner(SERVER_NAME)) != peer:
                return
            path = str(self._call(peer, DIRECT_PATH, DIRECT_INTERFACE, "Address", "", (), "Direct1.Address",
                                  on_bus=True)[0])
            if not socket_path_allowed(path, self._runtime):
                return
            pid = int(self.conn.call_blocking(dbus.bus.BUS_DAEMON_NAME, dbus.bus.BUS_DAEMON_PATH,
                                              dbus.bus.BUS_DAEMON_IFACE, "GetConnectionUnixProcessID", "s",
                                              (peer,)))
        except (AutomationError, dbus.DBusException, IndexError, TypeError, ValueError):
            return
        link = DirectLink.open(path, peer, pid, self._mainloop)
        if link is None:
            return
        link.conn.add_message_filter(lambda conn, msg: self._link_filter(link, conn, msg))
        try:
            self._call(peer, DIRECT_PATH, DIRECT_INTERFACE, "Hello", "s", (self.unique_name,), "Direct1.Hello",
                       via=link)
        except AutomationError:
            link.close(flush=False)
            return
        if link.alive and not self._closed:
            self._links[peer] = link
        else:
            link.close(flush=False)

    def _link_filter(self, link, conn, msg):
        if DirectLink.is_hang_up(msg):
            # The server's departure, as the bus would tell it.
            link.close(flush=False)
            if self._links.get(link.peer) is link:
                del self._links[link.peer]
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
        if not link.names_peer(msg):
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
        return self._filter(conn, msg)

    def _check_not_serving(self, what):
        if self._serving:
            raise AutomationError(E_INVALID_CALL, "kestrine.Session",
                                  f"{what} from inside a call to one of our objects: use Session.later")

    def _send_count(self, bus, path, member, count):
        m = dbus.lowlevel.MethodCallMessage(bus, path, AUTOMATION, member)
        m.append(dbus.UInt32(count), signature="u")
        m.set_no_reply(True)
        m.set_auto_start(False)
        link = self._links.get(bus)
        if link:
            m.set_sender(self.unique_name)
            link.conn.send_message(m)
        else:
            self.conn.send_message(m)

    # -- values crossing ------------------------------------------------------------------

    def _address_of(self, obj, receiver):
        """The (bus name, path) of an object payload; an object of ours is
        exported if need be and counted once more for `receiver`."""
        if obj is None:
            return ("", "/")
        if isinstance(obj, RemoteObject):
            return obj.address
        if isinstance(obj, tuple):
            return obj
        if not isinstance(obj, HostObject):
            raise AutomationError(13, "kestrine", f"type mismatch: {type(obj).__name__} is no object")
        path = self._paths.get(id(obj))
        if path is None:
            # The party and class in the path let the peer's call trace name it.
            path = f"{OBJECT_PREFIX}{obj.party}/{type(obj).__name__}/{self._next_id}"
            self._next_id += 1
            self._exports[path] = [obj, {}, False]
            self._paths[id(obj)] = path
        holders = self._exports[path][1]
        if receiver != self.unique_name:
            holders[receiver] = holders.get(receiver, 0) + 1
        return (self.unique_name, path)

    def _object_at(self, address, sender):
        """The payload of a received object address: None for Nothing, our
        own object, or a RemoteObject of which we now hold one reference
        more."""
        bus, path = address
        if not bus:
            return None
        if bus == self.unique_name:
            entry = self._exports.get(path)
            return entry[0] if entry else address
        if bus != sender:
            # A third party's object: count ourselves in with its owner.
            self._send_count(bus, path, "AddRef", 1)
        self._held[address] = self._held.get(address, 0) + 1
        return self._remote(address)

    def _remote(self, address):
        remote = self._remotes.get(address)
        if remote is None:
            remote = self._remotes[address] = RemoteObject(self, address)
        return remote

    def _to_wire(self, x, receiver):
        return encode(from_python(x), lambda obj: self._address_of(obj, receiver))

    def _from_wire(self, tag, v, sender):
        return decode(tag, v, lambda address: self._object_at(address, sender))

    # -- calls in -----------------------------------------------------------------------

    def _filter(self, conn, msg):
        if msg.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        path = msg.get_path()
        entry = self._exports.get(path)
        if entry is None:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        interface, member = msg.get_interface(), msg.get_member()
        self._serving += 1
        try:
            if interface in (None, AUTOMATION) and member == "Invoke":
                self._serve_invoke(conn, msg, entry[0])
            elif interface in (None, AUTOMATION) and member in ("AddRef", "Release"):
                self._serve_count(conn, msg, path, member == "AddRef")
            elif interface in (None, INTROSPECTABLE) and member == "Introspect":
                self._reply(conn, msg, "s", (_INTROSPECTION,))
            else:
                self._reply_error(conn, msg, "org.freedesktop.DBus.Error.UnknownMethod",
                                  f"no method {interface}.{member} at {path}")
        except Exception:  # noqa: BLE001 - nothing a peer sends may end the host
            traceback.print_exc()
            self._reply_automation_error(conn, msg, AutomationError(51, "kestrine", "internal error"))
        finally:
            self._serving -= 1
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    def _serve_invoke(self, conn, msg, obj):
        sender = msg.get_sender()
        # A caller may add which of its parties calls (s); we need not know.
        if msg.get_signature() not in ("sya(bqv)", "sya(bqv)s"):
            self._reply_automation_error(conn, msg, AutomationError(
                E_INVALID_CALL, "kestrine", "Invoke takes (s member, y kind, a(bqv) args [, s party])"))
            return
        member, kind, wire = msg.get_args_list()[:3]
        try:
            if int(kind) not in (1, 2, 3, 4):
                raise AutomationError(E_INVALID_CALL, "kestrine", f"no call kind {int(kind)}")
            object_at = lambda address: self._object_at(address, sender)  # noqa: E731
            values = [decode(tag, v, object_at) for _, tag, v in wire]
            try:
                result = obj.automation_call(str(member), int(kind), [to_python(v) for v in values])
            except AutomationError:
                raise
            except Exception as e:  # noqa: BLE001 - a member's fault fails its call only
                traceback.print_exc()
                raise AutomationError(51, f"{obj.type_name}.{member}", f"internal error: {e}") from None
            if msg.get_no_reply():
                # A posted call's answer is never read: nothing is encoded
                # for it, and no object in it is counted for a peer that
                # would never give the reference back.
                return
            # By-reference arguments go back as they came.
            out = dbus.Array([dbus.Struct((dbus.UInt32(i),) + self._to_wire(values[i], sender), signature="uqv")
                              for i, (ref, _, _) in enumerate(wire) if ref], signature="(uqv)")
            self._reply(conn, msg, "qva(uqv)", self._to_wire(result, sender) + (out,))
        except AutomationError as e:
            self._reply_automation_error(conn, msg, e)

    def _serve_count(self, conn, msg, path, add):
        if msg.get_signature() != "u":
            self._reply_error(conn, msg, "org.freedesktop.DBus.Error.InvalidArgs", "AddRef and Release take a count u")
            return
        sender, count = msg.get_sender(), int(msg.get_args_list()[0])
        entry = self._exports[path]
        holders = entry[1]
        if add:
            holders[sender] = holders.get(sender, 0) + count
        elif sender in holders:
            holders[sender] -= count
            if holders[sender] <= 0:
                del holders[sender]
            if not holders and not entry[2]:
                del self._exports[path]
                self._paths.pop(id(entry[0]), None)
        self._reply(conn, msg, "", ())

    # An answer goes back on the connection its call came on (`conn`).

    def _reply(self, conn, msg, signature, values):
        if msg.get_no_reply():
            return
        reply = dbus.lowlevel.MethodReturnMessage(msg)
        if signature:
            reply.append(signature=signature, *values)
        self._answer(conn, reply)

    def _reply_error(self, conn, msg, name, text):
        if not msg.get_no_reply():
            self._answer(conn, dbus.lowlevel.ErrorMessage(msg, name, text))

    def _reply_automation_error(self, conn, msg, e):
        if msg.get_no_reply():
            return
        reply = dbus.lowlevel.ErrorMessage(msg, "org.kestrine.Automation1.Error", str(e))
        reply.append(dbus.Int32(e.number), e.source, e.description, signature="iss")
        self._answer(conn, reply)

    def _answer(self, conn, reply):
        if conn is not self.conn:
            # No bus fills in the sender on a direct connection.
            reply.set_sender(self.unique_name)
        conn.send_message(reply)


class RemoteObject:
    """An object of another process (the agent, its monitor), called
    through its typed interface (org.kestrine.<Class>1) or late-bound.

    Typed: `agent.GetAgentCommand("AgentCalibrateTip")` calls a method and
    returns its result; `agent.Name` reads a property; `agent.call(name,
    *args)` returns a Reply with the by-reference arguments after the call
    by parameter name. The interface is read from the object's
    introspection data at the first typed use. Late-bound:
    `invoke(member, *args)`. Every failure raises AutomationError."""

    def __init__(self, session, address):
        self.__dict__.update(_session=session, address=address, _typed=None)

    def __repr__(self):
        return f"RemoteObject({self.address[0]} {self.address[1]})"

    # -- typed --------------------------------------------------------------------------

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        typed = self._interface()
        if name in typed.methods:
            return lambda *args: self.call(name, *args).result
        if name in typed.properties:
            return self.get(name)
        raise AttributeError(f"{typed.name} has no member {name}")

    def call(self, method, *args):
        """Calls `method` of the typed interface; a Reply of its result (None
        for a method without one) and its by-reference arguments."""
        typed = self._interface()
        ins, outs = typed.methods[method]
        if len(args) != len(ins):
            raise TypeError(f"{typed.name}.{method} takes {len(ins)} arguments, not {len(args)}")
        owner = self.address[0]
        wire = tuple(self._typed_in(sig, a, owner) for sig, a in zip(ins, args))
        values = self._session._call(owner, self.address[1], typed.name, method, "".join(ins), wire,
                                     f"{typed.name}.{method}")
        named = {name: self._typed_out(sig, v, owner) for (name, sig), v in zip(outs, values)}
        return Reply(named.pop("result", None), named)

    def get(self, name):
        """Reads the property `name` of the typed interface."""
        typed = self._interface()
        v = self._session._call(self.address[0], self.address[1], PROPERTIES, "Get", "ss", (typed.name, name),
                                f"{typed.name}.{name}")[0]
        return self._typed_out(typed.properties[name], v, self.address[0])

    def set(self, name, value):
        """Writes the property `name` of the typed interface."""
        typed = self._interface()
        v = self._typed_in(typed.properties[name], value, self.address[0])
        self._session._call(self.address[0], self.address[1], PROPERTIES, "Set", "ssv", (typed.name, name, v),
                            f"{typed.name}.{name}")

    @property
    def interface(self):
        """The name of the typed interface, e.g. org.kestrine.Agent1."""
        return self._interface().name

    # -- late-bound ------------------------------------------------------------------------

    def invoke(self, member, *args, kind=KIND_METHOD, byref=False):
        """Invoke(member, kind, args) of org.kestrine.Automation1: a Reply of
        the result and, when `byref`, every argument after the call by
        index. Arguments are plain Python values or `Value`s."""
        s = self._session
        owner = self.address[0]
        wire = dbus.Array([dbus.Struct((dbus.Boolean(byref),) + s._to_wire(a, owner), signature="bqv")
                           for a in args], signature="(bqv)")
        tag, value, out = s._call(owner, self.address[1], AUTOMATION, "Invoke", "sya(bqv)",
                                  (member, dbus.Byte(kind), wire), f"{member} on {owner}")
        result = to_python(s._from_wire(tag, value, owner))
        return Reply(result, {int(i): to_python(s._from_wire(t, v, owner)) for i, t, v in out})

    def get_late(self, member, *args):
        """A property read through Invoke (kind 2), indexed by `args`."""
        return self.invoke(member, *args, kind=KIND_GET).result

    def put_late(self, member, value):
        """A property write through Invoke (kind 4)."""
        self.invoke(member, value, kind=KIND_PUT)

    # -- conversions ------------------------------------------------------------------------

    def _interface(self):
        if self._typed is None:
            xml = self._session._call(self.address[0], self.address[1], INTROSPECTABLE, "Introspect", "", (),
                                      f"Introspect {self.address[1]}")[0]
            self.__dict__["_typed"] = _TypedInterface.parse(str(xml), self.address[1])
        return self._typed

    def _typed_in(self, sig, x, owner):
        s = self._session
        if sig == "(so)":
            if isinstance(x, Value):
                x = x.value
            bus, path = s._address_of(x, owner)
            return dbus.Struct((dbus.String(bus), dbus.ObjectPath(path)), signature="so")
        if sig == "(qv)":
            return dbus.Struct(s._to_wire(x, owner), signature="qv")
        if isinstance(x, Value):
            x = x.value
        convert = {"b": dbus.Boolean, "n": dbus.Int16, "i": dbus.Int32, "d": dbus.Double, "s": dbus.String,
                   "o": dbus.ObjectPath}.get(sig)
        if convert is None:
            raise TypeError(f"no conversion to the D-Bus type {sig}")
        return convert(x)

    def _typed_out(self, sig, v, owner):
        s = self._session
        if sig == "(so)":
            return s._object_at((str(v[0]), str(v[1])), owner)
        if sig == "(qv)":
            return to_python(s._from_wire(v[0], v[1], owner))
        if sig == "o":
            return s._object_at((owner, str(v)), owner)
        return _plain(v)


class _TypedInterface:
    """The typed interface of an object, read from its introspection data:
    methods as name -> (in signatures, [(out name, signature)]), properties
    as name -> signature."""

    def __init__(self, name, methods, properties):
        self.name, self.methods, self.properties = name, methods, properties

    @classmethod
    def parse(cls, xml, path):
        for iface in ElementTree.fromstring(xml).findall("interface"):
            name = iface.get("name", "")
            if name.startswith("org.kestrine.") and name != AUTOMATION:
                methods = {}
                for m in iface.findall("method"):
                    args = m.findall("arg")
                    methods[m.get("name")] = ([a.get("type") for a in args if a.get("direction", "in") == "in"],
                                              [(a.get("name"), a.get("type")) for a in args
                                               if a.get("direction") == "out"])
                properties = {p.get("name"): p.get("type") for p in iface.findall("property")}
                return cls(name, methods, properties)
        raise AutomationError(438, path, "the object has no typed interface")


def _plain(v):
    """A dbus-python value as a plain Python one."""
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.Byte)):
        return int(v)
    if isinstance(v, dbus.Double):
        return float(v)
    if isinstance(v, (dbus.String, dbus.ObjectPath)):
        return str(v)
    return v
