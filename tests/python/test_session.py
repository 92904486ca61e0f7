"""The kestrine package against a real `kestrine serve` on a private bus:
typed calls and properties of the agent, by-reference arguments, automation
errors as AutomationError, the agent's calls to the host's own objects, and
what the host answers to malformed and posted calls from a peer."""

import os
import subprocess
import sys
import unittest

import dbus
import dbus.bus
from dbus.mainloop.glib import DBusGMainLoop

import harness
import kestrine
from kestrine import AutomationError, HostObject, Value

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SETTINGS = os.path.join(REPO, "examples", "python-package", "settings.reg")
KESTRINE = os.environ.get("KESTRINE", os.path.join(REPO, "build", "bin", "kestrine"))
HOST_NAME = "org.kestrine.test.PythonPackage"
WAIT_S = 20


class Machine(HostObject):
    party = "machine"
    MpOnLine, S0, S0D = True, Value.integer(0), ""

    def Initialize(self, process, handle):
        return True

    def s(self, i, j):
        return 0.0


class Context(HostObject):
    """A host context that records what the agent does with it."""
    Language, CommonDataProcess, CommonDataHandle, LastErrorStatus = 1033, 1, 1, 0
    UserKey, MachineKey, ProgramInformationFile = "Users\\Operator", "Machines\\CMM1", ""

    def __init__(self):
        self.calls, self.monitor, self.complete, self.notices = [], None, [], []
        self.call_from_member = None

    def MachineProperty(self, name):
        self.calls.append(f"MachineProperty {name}")
        return Value.null()   # no real machine: the start-up posts nothing

    def MonitorAttach(self, monitor, events):
        self.calls.append("MonitorAttach")
        self.monitor = monitor
        try:
            monitor.ProbeFile   # a call out from inside a call in: refused, never a hang
        except AutomationError as e:
            self.call_from_member = e

    def MonitorDetach(self, monitor):
        self.calls.append("MonitorDetach")

    def MonitorEventPost(self, event, data):
        self.notices.append(data)

    def AgentComplete(self, aborted):
        self.complete.append(aborted)

    def CommandPost(self, text, wait, status):
        self.calls.append(f"CommandPost {text}")
        return 1


class AgentTest(unittest.TestCase):
    """One server for the class; every test its own session."""

    @classmethod
    def setUpClass(cls):
        cls.k = harness.KestrineOnPrivateBus(KESTRINE, SETTINGS)

    @classmethod
    def tearDownClass(cls):
        cls.k.stop()

    def setUp(self):
        self.session = kestrine.Session(self.k.address)
        self.addCleanup(self.session.close)
        self.agent = self.session.create_agent()

    def test_typed_property_and_method(self):
        self.assertEqual(self.agent.interface, "org.kestrine.Agent1")
        self.assertEqual(self.agent.Name, "Kestrine")
        self.assertEqual(self.agent.GetAgentCommand("AgentCalibrateTip"), "CALIBRATE_TIP")
        self.assertEqual(self.agent.GetAgentCommand("NoSuchCommand"), "")

    def test_by_reference_arguments_come_back(self):
        typed = self.agent.call("CommandComplete", 7)
        self.assertEqual(typed, kestrine.Reply(None, {"nID": 7}))
        late = self.agent.invoke("GetAgentCommand", "AgentSelectTip", byref=True)
        self.assertEqual(late, kestrine.Reply("SELECT_TIP", {0: "AgentSelectTip"}))

    def test_automation_errors_arrive_with_their_number(self):
        cases = [
            ("typed call after no Initialize", lambda: self.agent.PostEnable(), 91, "Agent.PostEnable"),
            ("late-bound unknown member", lambda: self.agent.invoke("NoSuchMember"), 438, "Agent"),
            ("late-bound wrong argument count", lambda: self.agent.invoke("GetAgentCommand"), 450, None),
            ("a class the server does not make", lambda: self.session.create_object("No.Such"), 429, None),
        ]
        for name, call, number, source in cases:
            with self.subTest(name):
                with self.assertRaises(AutomationError) as raised:
                    call()
                self.assertEqual(raised.exception.number, number, str(raised.exception))
                self.assertEqual(raised.exception.dbus_name, "org.kestrine.Automation1.Error")
                if source:
                    self.assertEqual(raised.exception.source, source)

    def test_the_agent_calls_the_hosts_objects(self):
        # The peers are registered with this session's name, as a host does.
        kestrine.register_peer_class("Dravmor.Dravmor", HOST_NAME, kestrine=KESTRINE, registry=self.k.registry)
        machine, context = Machine(), Context()
        self.session.serve_class("Dravmor.Dravmor", lambda: machine)
        self.session.take_name(HOST_NAME)
        self.addCleanup(self.session.conn.release_name, HOST_NAME)

        reply = self.agent.call("Initialize", context, "")
        self.assertEqual(reply.result, -1)
        self.assertIs(reply.outs["objContext"], context)   # our own object comes back as itself
        self.assertIn("MonitorAttach", context.calls)
        self.assertEqual(context.monitor.interface, "org.kestrine.Monitor1")
        self.assertEqual(context.call_from_member.number, 5, str(context.call_from_member))
        # The start-up runs from the server's loop after Initialize returned.
        self.assertTrue(self.session.wait_until(lambda: "MachineProperty SerialNumber" in context.calls, WAIT_S))
        self.assertEqual(self.session.diagnostics()["State"] in ("live", "starting", "running"), True)

        self.agent.Terminate()
        self.assertTrue(self.session.wait_until(lambda: context.complete, WAIT_S))
        self.assertEqual(context.complete, [False])
        self.assertIn("MonitorDetach", context.calls)
        # The agent let go of the host context and the machine before Terminate returned.
        self.assertEqual(set(self.session.held_by_peers().values()) & {context, machine}, set())


class PeerInputTest(unittest.TestCase):
    """Malformed calls to the host's objects are answered, never fatal."""

    @classmethod
    def setUpClass(cls):
        cls.k = harness.KestrineOnPrivateBus(KESTRINE)

    @classmethod
    def tearDownClass(cls):
        cls.k.stop()

    def test_malformed_calls_are_answered_with_errors(self):
        session = kestrine.Session(self.k.address)
        self.addCleanup(session.close)
        session.serve_class("Dravmor.Dravmor", Machine)
        peer = dbus.bus.BusConnection(self.k.address, mainloop=DBusGMainLoop())
        self.addCleanup(peer.close)
        deep = dbus.Struct((dbus.UInt16(2), dbus.Int16(1)), signature="qv")
        for _ in range(12):
            deep = dbus.Struct((dbus.UInt16(0x200C), dbus.Struct(
                ([dbus.Struct((0, 1), signature="ii")], [deep]), signature="a(ii)a(qv)")), signature="qv")
        auto = "org.kestrine.Automation1"
        cases = [
            ("Invoke without arguments", auto, "Invoke", "s", ("CreateObject",), 5),
            ("an unknown call kind", auto, "Invoke", "sya(bqv)", ("CreateObject", dbus.Byte(9), []), 5),
            ("a tag that does not match its variant", auto, "Invoke", "sya(bqv)",
             ("CreateObject", dbus.Byte(1), [(False, dbus.UInt16(2), dbus.String("x"))]), 5),
            ("an unknown tag", auto, "Invoke", "sya(bqv)",
             ("CreateObject", dbus.Byte(1), [(False, dbus.UInt16(77), dbus.Byte(0))]), 5),
            ("arrays nested too deep", auto, "Invoke", "sya(bqv)",
             ("CreateObject", dbus.Byte(1), [(False, deep[0], deep[1])]), 5),
            ("a wrong argument count", auto, "Invoke", "sya(bqv)", ("CreateObject", dbus.Byte(1), []), 450),
            ("an unknown member", auto, "Invoke", "sya(bqv)", ("Explode", dbus.Byte(1), []), 438),
            ("a class not served", auto, "Invoke", "sya(bqv)",
             ("CreateObject", dbus.Byte(1), [(False, dbus.UInt16(8), dbus.String("No.Such"))]), 429),
            ("AddRef without a count", auto, "AddRef", "", (), "org.freedesktop.DBus.Error.InvalidArgs"),
            ("another interface", "org.example.Other", "Frob", "", (), "org.freedesktop.DBus.Error.UnknownMethod"),
        ]
        for name, interface, member, signature, args, expected in cases:
            with self.subTest(name):
                outcome = []
                peer.call_async(session.unique_name, "/org/kestrine/ClassFactory", interface, member, signature,
                                args, lambda *r: outcome.append(("reply", r)),
                                lambda e: outcome.append(("error", e)), timeout=WAIT_S)
                self.assertTrue(session.wait_until(lambda: outcome, WAIT_S))
                kind, e = outcome[0]
                self.assertEqual(kind, "error")
                if isinstance(expected, int):
                    self.assertEqual(kestrine.errors.from_dbus(e, name).number, expected, str(e))
                else:
                    self.assertEqual(e.get_dbus_name(), expected)
        # Still serving after all of that.
        self.assertIn(session.unique_name, [str(n) for n in peer.list_names()])

    def test_a_posted_call_counts_no_object_for_its_caller(self):
        session = kestrine.Session(self.k.address)
        self.addCleanup(session.close)
        made = Machine()
        session.serve_class("Dravmor.Dravmor", lambda: made)
        peer = dbus.bus.BusConnection(self.k.address, mainloop=DBusGMainLoop())
        self.addCleanup(peer.close)
        auto, factory = "org.kestrine.Automation1", "/org/kestrine/ClassFactory"
        args = ("CreateObject", dbus.Byte(1), [(False, dbus.UInt16(8), dbus.String("Dravmor.Dravmor"))])

        def call(path, member, signature, values):
            outcome = []
            peer.call_async(session.unique_name, path, auto, member, signature, values,
                            lambda *r: outcome.append(r), lambda e: outcome.append(e), timeout=WAIT_S)
            self.assertTrue(session.wait_until(lambda: outcome, WAIT_S))
            self.assertIsInstance(outcome[0], tuple, str(outcome[0]))
            return outcome[0]

        posted = dbus.lowlevel.MethodCallMessage(session.unique_name, factory, auto, "Invoke")
        posted.append(*args, signature="sya(bqv)")
        posted.set_no_reply(True)
        peer.send_message(posted)
        # Answered after the posted one, and the one reference the peer holds.
        tag, (bus, path), _ = call(factory, "Invoke", "sya(bqv)", args)
        self.assertEqual((tag, str(bus)), (9, session.unique_name))
        self.assertIs(session.held_by_peers().get(str(path)), made)
        call(path, "Release", "u", (dbus.UInt32(1),))
        self.assertEqual(session.held_by_peers(), {})


class ExampleHostTest(unittest.TestCase):
    """examples/python-package/host.py, run as a host runs it."""

    def run_host(self, *args):
        k = harness.KestrineOnPrivateBus(KESTRINE, SETTINGS)
        self.addCleanup(k.stop)
        done = subprocess.run([sys.executable, os.path.join(REPO, "examples", "python-package", "host.py"),
                               "--address", k.address, "--kestrine", KESTRINE, *args],
                              env=k.env, capture_output=True, text=True, timeout=120, check=False)
        return done.returncode, done.stdout + done.stderr, k

    def test_first_minutes(self):
        status, output, k = self.run_host()
        self.assertEqual(status, 0, output + k.server_output())
        self.assertIn("Initialize returned -1", output)
        self.assertIn("SendCMMReady", output)
        self.assertIn("point [(12.0, 40.0, 30.0)]", output)

    def test_without_the_probe_event_the_start_up_stops_with_a_notice(self):
        status, output, k = self.run_host("--no-probe")
        self.assertEqual(status, 0, output + k.server_output())
        self.assertIn("Initialize returned -1", output)
        self.assertIn("notice 9: [5001, 'RegEntry.OpenInternal'", output)
        self.assertIn("no SendCMMReady", output)


if __name__ == "__main__":
    unittest.main()
