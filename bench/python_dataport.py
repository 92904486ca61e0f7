#!/usr/bin/python3
"""The messenger data port of server_bench written in Python, on
dbus-python and the kestrine package: what a data port of another program,
in the language most integrators reach for first, takes in a scan.

usage: python_dataport.py ADDRESS BUS_NAME [STATS_PATH]

Connects to the bus at ADDRESS, publishes the class factory making
"Pellow.OleDataPort" at /org/kestrine/ClassFactory and the statistics object
at STATS_PATH (default /org/kestrine/bench/stats), takes BUS_NAME, then
prints "ready". It answers the members the C++ data port of server_bench
answers, with the same results, and counts and checks the scan points the
same way: Stats.Results, ScanPoints and OutOfOrder (Long), NewScan and
Quit. It calls the server once before it says "ready" (its diagnostics,
by the server's unique name), so that with direct connections on the
agent's calls come over the one that call sets up. It ends at Quit or when
the bus goes away.

Without dbus-python or PyGObject it prints "missing: <what>" and exits with
77, which server_bench reports as a skipped benchmark. Run it with the
system's Python (/usr/bin/python3), which Debian's python3-dbus and
python3-gi belong to.
"""

import os
import sys

try:
    import dbus  # noqa: F401 - only to know it is there
    from gi.repository import GLib
except ImportError as e:
    print(f"missing: {e} (install python3-dbus and python3-gi for {sys.executable})", flush=True)
    sys.exit(77)

# The package of this source tree.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import kestrine  # noqa: E402
from kestrine import HostObject  # noqa: E402

DATA_PORT_PROG_ID = "Pellow.OleDataPort"
STATS_PATH = "/org/kestrine/bench/stats"


class Counts:
    """What the data port saw. Element 7 of a scan point (the last argument
    of SendMeasurementResult) is its running number; a measured point has
    False there instead."""

    def __init__(self):
        self.results = 0
        self.scan_points = 0
        self.out_of_order = 0
        self.last_number = -1


class DataPort(HostObject):
    """Pellow.OleDataPort: every member the agent calls in the benchmarks,
    answered as the C++ data port answers them."""
    party = "dataport"

    def __init__(self, counts):
        self._counts = counts

    def Initialize(self, agent):
        return True

    def SendMeasurementResult(self, a1, a2, a3, a4, a5, a6, a7):
        c = self._counts
        c.results += 1
        if not isinstance(a7, bool):  # a scan point: its number
            c.scan_points += 1
            if a7 != c.last_number + 1:
                c.out_of_order += 1
            c.last_number = a7

    def SendCMMReady(self): pass
    def SendTipInfo(self, name, radius): pass
    def WorkingPlane(self, plane): pass
    def PostEnable(self): pass
    def PostDisable(self): pass
    def Terminate(self): pass
    def TerminateRectangularPattern(self): pass
    def TerminateShape(self): pass
    def SendDatumInfo(self, text): pass


class Stats(HostObject):
    """What the benchmark reads to know that every point came, in order."""
    party = "dataport"

    def __init__(self, counts, quit):
        self._counts = counts
        self._quit = quit

    @property
    def Results(self):
        return self._counts.results

    @property
    def ScanPoints(self):
        return self._counts.scan_points

    @property
    def OutOfOrder(self):
        return self._counts.out_of_order

    def NewScan(self):
        self._counts.last_number = -1

    def Quit(self):
        # Its answer goes out first; the loop ends after.
        self._quit()


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    address, bus_name = argv[1], argv[2]
    stats_path = argv[3] if len(argv) == 4 else STATS_PATH
    try:
        session = kestrine.Session(address)
    except kestrine.AutomationError as e:
        print(f"data port: {e}", file=sys.stderr)
        return 1
    loop = GLib.MainLoop()
    counts = Counts()
    port = DataPort(counts)
    session.serve_class(DATA_PORT_PROG_ID, lambda: port)
    session.publish(stats_path, Stats(counts, lambda: session.later(loop.quit)))
    session.conn.call_on_disconnection(lambda conn: loop.quit())
    try:
        session.take_name(bus_name)
    except kestrine.AutomationError as e:
        print(f"data port: {e}", file=sys.stderr)
        return 1
    # One call to the server by its unique name, as a data port that calls
    # the agent makes: with direct connections on (KESTRINE_DIRECT, set by
    # the benchmark) it sets one up, and the agent's calls to this process
    # come over it; with them off everything stays on the bus.
    try:
        session.diagnostics(str(session.conn.get_name_owner(kestrine.SERVER_NAME)))
    except (kestrine.AutomationError, dbus.DBusException) as e:
        print(f"data port: the server's diagnostics: {e}", file=sys.stderr)
        return 1
    print("ready", flush=True)
    loop.run()
    if session.conn.get_is_connected():
        session.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
