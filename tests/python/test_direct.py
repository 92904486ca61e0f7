"""The kestrine package's direct connection to the server: a whole host run
(Initialize, the agent's calls to the host, Terminate) with and without it,
watched on the bus; every refusal keeps the calls on the bus; the socket's
hang-up is the server's departure."""

import os
import shutil
import socket
import signal
import tempfile
import unittest
from unittest import mock

import dbus
import dbus.bus
import dbus.lowlevel
from dbus.mainloop.glib import DBusGMainLoop

import harness
import kestrine
from kestrine import AutomationError, direct
from test_session import HOST_NAME, KESTRINE, SETTINGS, WAIT_S, Context, Machine

AUTOMATION = "org.kestrine.Automation1"


class BusWatch:
    """The method calls on the bus between the bus names in `ends`, seen
    by a monitor connection: (interface, member) in order."""

    def __init__(self, address, ends):
        self.calls, self.ends = [], ends
        self.conn = dbus.bus.BusConnection(address, mainloop=DBusGMainLoop())
        self.conn.add_message_filter(self._seen)
        self.conn.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                                "BecomeMonitor", "asu", (["type='method_call'"], dbus.UInt32(0)))

    def _seen(self, conn, msg):
        if msg.get_type() == dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL and {msg.get_sender(), msg.get_destination()} <= self.ends:
            self.calls.append((msg.get_interface(), msg.get_member()))
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    def close(self):
        self.conn.close()


class DirectTest(unittest.TestCase):

    def start(self, server_env=None):
        # The server listens whatever the environment the tests run in says.
        k = harness.KestrineOnPrivateBus(KESTRINE, SETTINGS, env={"KESTRINE_DIRECT": "1", **(server_env or {})})
        self.addCleanup(k.stop)
        kestrine.register_peer_class("Dravmor.Dravmor", HOST_NAME, kestrine=KESTRINE, registry=k.registry)
        return k

    def session(self, k, host_env):
        """A session made in `host_env` (None: leave the variable out)."""
        env = {name: value for name, value in host_env.items() if value is not None}
        names = [name for name, value in host_env.items() if value is None]
        with mock.patch.dict(os.environ, env):
            for name in names:
                os.environ.pop(name, None)
            session = kestrine.Session(k.address)
        self.addCleanup(session.close)
        return session

    def host_run(self, k, session):
        """Initialize, a few calls each way, Terminate; the server's unique
        name and the calls between the session and the server (by its
        unique name, or its well-known one) that the bus carried."""
        server = str(session.conn.get_name_owner(kestrine.SERVER_NAME))
        watch = BusWatch(k.address, {server, kestrine.SERVER_NAME, session.unique_name})
        self.addCleanup(watch.close)
        machine, context = Machine(), Context()
        session.serve_class("Dravmor.Dravmor", lambda: machine)
        session.take_name(HOST_NAME)
        agent = session.create_agent()

        self.assertEqual(agent.call("Initialize", context, "").result, -1)
        self.assertIn("MonitorAttach", context.calls)
        self.assertEqual(context.monitor.interface, "org.kestrine.Monitor1")
        self.assertTrue(session.wait_until(lambda: "MachineProperty SerialNumber" in context.calls, WAIT_S))
        self.assertEqual(agent.GetAgentCommand("AgentCalibrateTip"), "CALIBRATE_TIP")
        self.assertEqual(agent.invoke("GetAgentCommand", "AgentSelectTip", byref=True),
                         kestrine.Reply("SELECT_TIP", {0: "AgentSelectTip"}))
        agent.Terminate()
        self.assertTrue(session.wait_until(lambda: context.complete, WAIT_S))
        self.assertEqual(context.complete, [False])
        self.assertEqual(set(session.held_by_peers().values()) & {context, machine}, set())
        # The diagnostics are read by the well-known name, on the bus: once
        # the monitor has seen that, it has seen everything before it.
        session.diagnostics()
        marker = ("org.freedesktop.DBus.Properties", "GetAll")
        self.assertTrue(session.wait_until(lambda: marker in watch.calls, WAIT_S))
        return server, [c for c in watch.calls[:watch.calls.index(marker)] if c[0] != "org.kestrine.Direct1"]

    def test_a_host_run_takes_the_direct_connection_when_allowed(self):
        other = tempfile.mkdtemp(prefix="kestrine-pytest-runtime.")
        self.addCleanup(os.rmdir, other)
        cases = [
            # name, server's environment, host's (the server's runtime folder for RUNTIME), direct
            ("allowed", None, {"KESTRINE_DIRECT": "1", "XDG_RUNTIME_DIR": "RUNTIME"}, True),
            ("KESTRINE_DIRECT unset", None, {"KESTRINE_DIRECT": None, "XDG_RUNTIME_DIR": "RUNTIME"}, True),
            ("KESTRINE_DIRECT=0 on the host", None, {"KESTRINE_DIRECT": "0", "XDG_RUNTIME_DIR": "RUNTIME"}, False),
            ("no XDG_RUNTIME_DIR on the host", None, {"KESTRINE_DIRECT": "1", "XDG_RUNTIME_DIR": None}, False),
            ("the socket outside the host's runtime folder", None,
             {"KESTRINE_DIRECT": "1", "XDG_RUNTIME_DIR": other}, False),
            ("the server offers none", {"KESTRINE_DIRECT": "0"},
             {"KESTRINE_DIRECT": "1", "XDG_RUNTIME_DIR": "RUNTIME"}, False),
        ]
        for name, server_env, host_env, direct in cases:
            with self.subTest(name):
                k = self.start(server_env)
                session = self.session(k, {n: k.runtime if v == "RUNTIME" else v for n, v in host_env.items()})
                server, on_bus = self.host_run(k, session)
                self.assertEqual(session.is_direct(server), direct)
                if direct:
                    # Only the class factory, by the server's well-known name, is left to the bus.
                    self.assertEqual(on_bus, [("org.kestrine.ClassFactory1", "CreateObject")], k.server_output())
                else:
                    self.assertIn((AUTOMATION, "Invoke"), on_bus)
                    self.assertIn(("org.kestrine.Agent1", "Initialize"), on_bus)
                session.close()
                k.stop()

    def test_the_sockets_hang_up_is_the_servers_departure(self):
        for direct in (True, False):
            with self.subTest(direct=direct):
                k = self.start()
                session = self.session(k, {"KESTRINE_DIRECT": "1" if direct else "0", "XDG_RUNTIME_DIR": k.runtime})
                agent = session.create_agent()
                self.assertEqual(agent.Name, "Kestrine")
                self.assertEqual(session.is_direct(agent.address[0]), direct)
                k.server.send_signal(signal.SIGKILL)
                k.server.wait(timeout=WAIT_S)
                self.assertTrue(session.wait_until(lambda: not session.is_direct(agent.address[0]), WAIT_S))
                with self.assertRaises(AutomationError) as raised:
                    agent.GetAgentCommand("AgentCalibrateTip")
                self.assertEqual(raised.exception.number, 462, str(raised.exception))
                session.close()
                k.stop()


if __name__ == "__main__":
    unittest.main()


class CheckTest(unittest.TestCase):
    """What a socket must pass before a word is said on it."""

    def setUp(self):
        self.runtime = tempfile.mkdtemp(prefix="kestrine-pytest-runtime.")
        self.addCleanup(shutil.rmtree, self.runtime, True)
        self.folder = os.path.join(self.runtime, "kestrine")
        os.mkdir(self.folder, 0o700)

    def test_the_socket_lies_in_the_runtime_folders_kestrine(self):
        elsewhere = tempfile.mkdtemp(prefix="kestrine-pytest-elsewhere.")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        os.symlink(os.path.join(elsewhere, "1.sock"), os.path.join(self.folder, "link.sock"))
        os.mkdir(os.path.join(self.folder, "deeper"))
        cases = [
            ("in the folder", os.path.join(self.folder, "1-ab.sock"), True),
            ("relative", "kestrine/1-ab.sock", False),
            ("in a folder below it", os.path.join(self.folder, "deeper", "1.sock"), False),
            ("out through ..", os.path.join(self.folder, "..", "1.sock"), False),
            ("the runtime folder itself", os.path.join(self.runtime, "1.sock"), False),
            ("a link out of it", os.path.join(self.folder, "link.sock"), False),
            ("another folder", os.path.join(elsewhere, "1.sock"), False),
            ("empty", "", False),
            ("with a NUL", self.folder + "/1\0.sock", False),
        ]
        for name, path, allowed in cases:
            with self.subTest(name):
                self.assertEqual(direct.socket_path_allowed(path, self.runtime), allowed)

    def test_the_process_at_the_other_end_is_the_one_the_bus_names(self):
        path = os.path.join(self.folder, "1-ab.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(path)
        listener.listen(4)
        cases = [("this process", os.getpid(), True), ("another process", os.getppid(), False)]
        for name, pid, taken in cases:
            with self.subTest(name):
                link = direct.DirectLink.open(path, ":1.7", pid, DBusGMainLoop())
                self.assertEqual(link is not None, taken)
                if link:
                    link.close(flush=False)
