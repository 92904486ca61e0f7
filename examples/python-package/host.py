#!/usr/bin/python3
"""A host's first five minutes with Kestrine, in Python, with the kestrine
package: register the peers, create the agent, Initialize it with the host
context, announce the probe, wait for SendCMMReady, measure one point, end.

usage: host.py [--address ADDR] [--kestrine PATH] [--probe NAME | --no-probe]
Exit status 0 when a point arrived (with --no-probe: when the start-up's
error notice arrived); the notices the agent posted are printed either way.
Run it with a Python that imports dbus and gi (Debian: /usr/bin/python3)."""

import argparse
import itertools
import os
import sys

# The package of this source tree when run from it; an installed one otherwise.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
import kestrine  # noqa: E402
from kestrine import HostObject, Value  # noqa: E402

BUS_NAME = "org.kestrine.example.FirstMinutes"
TOUCH = (12.0, 40.0, 30.0)


class Machine(HostObject):
    """Dravmor.Dravmor: the machine's state, which each completion updates."""
    party = "machine"
    MpOnLine, S0, S0D, S7, S8, s1 = True, Value.integer(0), "", 0.0, 0.0, 0.0

    def __init__(self):
        self._xyz = (0.0, 0.0, 100.0)

    def Initialize(self, process, handle):
        return True

    def s(self, i, j):
        return self._xyz[i - 2] if 2 <= i <= 4 and j == 0 else 0.0

    def _apply(self, text):
        self.S0 = Value.integer(0)
        self.S0D = {"#%B62,2": "%0", "GT": "T1"}.get(text, text[3:] if text.startswith("GT ") else self.S0D)
        if text == "M9":
            self.S7, self.S8 = 45.0, 90.0


class DataPort(HostObject):
    """Pellow.OleDataPort: where the agent sends readiness and points."""
    party = "dataport"

    def __init__(self):
        self.ready, self.points = False, []

    def Initialize(self, agent): return True
    def Terminate(self): pass
    def SendCMMReady(self): self.ready = True
    def SendTipInfo(self, name, radius): print(f"tip {name}, radius {radius}")
    def SendMeasurementResult(self, x, y, z, dx, dy, dz, scan): self.points.append((x, y, z))


class Host(HostObject):
    """The host context: the command channel and the host's properties."""
    Language, CommonDataProcess, CommonDataHandle, LastErrorStatus = 1033, os.getpid(), 1, 0
    UserKey, MachineKey, ProgramInformationFile = "Users\\Operator", "Machines\\CMM1", ""

    def __init__(self, session, machine):
        self.session, self.machine, self.agent = session, machine, None
        self.monitor, self.notices, self.complete = None, [], []
        self.posted, self.due, self.reporting, self.measure = {}, [], False, None
        self.ids = itertools.count(1)   # a new identifier for every command

    def MachineProperty(self, name): return {"serialnumber": "PY-0001", "dccavailable": True}.get(name.lower())
    def MonitorAttach(self, monitor, events): self.monitor = monitor
    def MonitorDetach(self, monitor): self.monitor = None
    def MonitorEventPost(self, event, data): self.notices.append((event, data)); print(f"notice {event}: {data}")
    def AgentComplete(self, aborted): self.complete.append(aborted)
    def CommandAbortCurrent(self): self.due.extend(self.posted); self.session.later(self._report)

    def CommandPost(self, text, wait, status):
        n = next(self.ids)
        self.posted[n] = text
        if text.startswith("QQ"):
            self.measure = n   # completed by the touch
        else:
            self.due.append(n)
            self.session.later(self._report)   # never inside CommandPost
        return n

    def touch(self):
        self.machine._xyz = TOUCH
        self.due.append(self.measure)
        self._report()

    def _report(self):
        # One completion at a time: the next after the agent answered this one.
        while self.due and not self.reporting:
            n = self.due.pop(0)
            text = self.posted.pop(n, None)
            if text is not None:
                self.machine._apply(text)
                self.reporting = True
                try:
                    self.agent.CommandComplete(n)
                finally:
                    self.reporting = False


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--address"), p.add_argument("--kestrine", default="kestrine")
    p.add_argument("--probe", default="P1"), p.add_argument("--no-probe", action="store_true")
    o = p.parse_args()
    session = kestrine.Session(o.address)                                  # 1 connect
    machine, port = Machine(), DataPort()
    for prog_id, obj in (("Dravmor.Dravmor", machine), ("Pellow.OleDataPort", port)):
        kestrine.register_peer_class(prog_id, BUS_NAME, kestrine=o.kestrine)   # 2 register the peers
        session.serve_class(prog_id, lambda obj=obj: obj)
    session.take_name(BUS_NAME)
    host = Host(session, machine)
    host.agent = session.create_agent()                                    # 3 create the agent
    print("Initialize returned", host.agent.Initialize(host, ""))          # 4 Initialize
    if not o.no_probe:
        host.monitor.ProcessEvent(6, [0, o.probe])                         # 5 the probe, before start-up
    session.wait_until(lambda: port.ready or host.notices, 30)             # 6 SendCMMReady
    print("SendCMMReady" if port.ready else "no SendCMMReady")
    if port.ready:
        session.wait_until(lambda: host.measure, 10)                       # 7 measure
        host.touch()
        session.wait_until(lambda: port.points, 10)
        print("point", port.points)
    host.agent.Terminate()
    session.wait_until(lambda: host.complete, 10)
    session.close()
    return 0 if port.points or (o.no_probe and host.notices) else 1


if __name__ == "__main__":
    sys.exit(main())
