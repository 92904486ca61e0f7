"""A direct connection to Kestrine's server: a peer-to-peer D-Bus
connection on the server's own Unix socket, which carries the calls between
the host and the server once it is up (docs/dbus.md, "Direct connections").

Design notes
------------
States. A link is opened (`open`: the socket's path and its peer checked,
libdbus connected) and then said Hello on by the Session, which only then
files it as the route to its peer; `alive` turns False for good when the
socket hangs up or the Session closes it.

Trust. The socket must lie in our own runtime folder's `kestrine/`, and the
process at its other end (SO_PEERCRED of the very socket libdbus uses) must
be ours and the one the bus gives for the peer's unique name: a socket
another process put in its place is never spoken to. Nothing else on the
link may speak for anyone but the peer: `names_peer` says whether a message
may be taken.
"""

import os
import socket
import struct

import dbus
import dbus.connection
import dbus.lowlevel

DIRECT_PATH = "/org/kestrine/Direct"
DIRECT_INTERFACE = "org.kestrine.Direct1"
LOCAL_INTERFACE = "org.freedesktop.DBus.Local"

# The bytes a D-Bus address may carry as they are; every other one is
# written %xx.
_ADDRESS_SAFE = frozenset(b"-_/.\\*0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")


def runtime_folder(environ=None):
    """The folder whose `kestrine/` may hold the server's socket, or None
    when direct connections are off (KESTRINE_DIRECT=0, or no
    XDG_RUNTIME_DIR)."""
    environ = os.environ if environ is None else environ
    folder = environ.get("XDG_RUNTIME_DIR", "")
    if not folder or environ.get("KESTRINE_DIRECT") == "0":
        return None
    return folder


def socket_path_allowed(path, runtime):
    """Whether `path` names a socket directly inside `runtime`/kestrine/,
    links resolved: the folder that only this user may enter."""
    if not isinstance(path, str) or not os.path.isabs(path) or "\0" in path:
        return False
    folder = os.path.realpath(os.path.join(runtime, "kestrine"))
    return os.path.dirname(os.path.realpath(path)) == folder


def _address(path):
    return "unix:path=" + "".join(chr(b) if b in _ADDRESS_SAFE else f"%{b:02x}" for b in os.fsencode(path))


def _peer_credentials(fd):
    """(pid, uid) of the process at the other end of the socket `fd`."""
    probe = socket.socket(fileno=os.dup(fd))
    try:
        pid, uid, _ = struct.unpack("3i", probe.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                           struct.calcsize("3i")))
    finally:
        probe.close()
    return pid, uid


class DirectLink:
    """One direct connection to `peer` (a unique bus name)."""

    def __init__(self, conn, peer):
        self.conn, self.peer, self.alive = conn, peer, True

    @classmethod
    def open(cls, path, peer, peer_pid, mainloop):
        """Connects to the socket at `path` and checks that `peer_pid` (the
        bus's word for `peer`) of this user is at its other end; None on
        any failure, nothing left open."""
        try:
            conn = dbus.connection.Connection(_address(path), mainloop=mainloop)
        except dbus.DBusException:
            return None
        try:
            fd = conn.get_unix_fd()
            if fd is None or _peer_credentials(fd) != (peer_pid, os.geteuid()):
                conn.close()
                return None
        except (OSError, struct.error, dbus.DBusException):
            conn.close()
            return None
        return cls(conn, peer)

    def names_peer(self, msg):
        """Whether `msg`, come on this link, is the peer's own."""
        return msg.get_sender() == self.peer

    @staticmethod
    def is_hang_up(msg):
        return (msg.get_type() == dbus.lowlevel.MESSAGE_TYPE_SIGNAL and msg.get_interface() == LOCAL_INTERFACE
                and msg.get_member() == "Disconnected")

    def close(self, flush=True):
        """Ends the link; `flush` first sends what is queued (never for a
        peer that hung up, which reads nothing more)."""
        if not self.alive:
            return
        self.alive = False
        if flush:
            try:
                self.conn.flush()
            except dbus.DBusException:
                pass
        self.conn.close()
