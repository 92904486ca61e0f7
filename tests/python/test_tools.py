"""The agent's typed interface (org.kestrine.Agent1) through the usual
D-Bus tools, busctl (systemd) and gdbus (libglib2.0-bin), while a Python
session holds the agent; and `kestrine status` on the same bus. A tool
that is not installed is skipped with its package named."""

import json
import os
import shutil
import subprocess
import unittest

import harness
import kestrine
from test_session import KESTRINE, SETTINGS

SERVER = "org.kestrine.Kestrine1"
AGENT1 = "org.kestrine.Agent1"
TOOL_TIMEOUT_S = 20


class ToolsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.k = harness.KestrineOnPrivateBus(KESTRINE, SETTINGS)
        try:
            # An object lives while someone holds it: this session holds the
            # agent, the tools each call it over a connection of their own.
            cls.session = kestrine.Session(cls.k.address)
            cls.agent = cls.session.create_agent()
        except BaseException:
            cls.k.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.k.stop()

    def require(self, name, package):
        if shutil.which(name) is None:
            self.skipTest(f"{name} is not installed ({package}; scripts/setup installs it)")

    def tool(self, name, package, *args):
        """Runs the tool; (exit status, standard output, standard error)."""
        self.require(name, package)
        done = subprocess.run([name, *args], capture_output=True, text=True, timeout=TOOL_TIMEOUT_S, check=False)
        return done.returncode, done.stdout.strip(), done.stderr.strip()

    def busctl(self, *args):
        return self.tool("busctl", "systemd", f"--address={self.k.address}", *args)

    def gdbus(self, *args):
        return self.tool("gdbus", "libglib2.0-bin", *args[:1], "--address", self.k.address, *args[1:])

    def test_busctl(self):
        self.require("busctl", "systemd")
        path = self.agent.address[1]
        cases = [
            ("a typed method", ["call", SERVER, path, AGENT1, "GetAgentCommand", "s", "AgentCalibrateTip"],
             0, 's "CALIBRATE_TIP"'),
            ("a by-reference out", ["call", SERVER, path, AGENT1, "CommandComplete", "i", "42"], 0, "i 42"),
            ("a property", ["get-property", SERVER, path, AGENT1, "Name"], 0, 's "Kestrine"'),
            ("the class factory", ["call", SERVER, "/org/kestrine/ClassFactory", "org.kestrine.ClassFactory1",
                                   "CreateObject", "s", "Kestrine.Agent"], 0, 'o "/org/kestrine/object/agent/Agent/'),
        ]
        for name, args, status, expected in cases:
            with self.subTest(name):
                code, out, err = self.busctl(*args)
                self.assertEqual(code, status, err)
                self.assertTrue(out.startswith(expected), out)
        with self.subTest("an automation error"):
            code, out, err = self.busctl("call", SERVER, path, AGENT1, "PostEnable")
            self.assertNotEqual(code, 0)
            self.assertIn("error 91 (Agent.PostEnable)", err)

    def test_gdbus(self):
        path = self.agent.address[1]
        code, out, err = self.gdbus("call", "--dest", SERVER, "--object-path", path,
                                    "--method", f"{AGENT1}.GetAgentCommand", "AgentSelectTip")
        self.assertEqual((code, out), (0, "('SELECT_TIP',)"), err)
        code, out, err = self.gdbus("call", "--dest", SERVER, "--object-path", path,
                                    "--method", "org.freedesktop.DBus.Properties.Get", AGENT1, "Name")
        self.assertEqual((code, out), (0, "(<'Kestrine'>,)"), err)
        code, out, err = self.gdbus("call", "--dest", SERVER, "--object-path", path,
                                    "--method", f"{AGENT1}.PostDisable")
        self.assertNotEqual(code, 0)
        self.assertIn("org.kestrine.Automation1.Error", err)
        self.assertIn("error 91 (Agent.PostDisable)", err)

    def test_kestrine_status(self):
        done = subprocess.run([KESTRINE, "status", "--address", self.k.address, "--json"], capture_output=True,
                              text=True, timeout=TOOL_TIMEOUT_S, check=False, env=self.k.env)
        self.assertEqual(done.returncode, 0, done.stderr)
        servers = json.loads(done.stdout)["servers"]
        self.assertEqual([s["name"] for s in servers], [SERVER])
        self.assertEqual(servers[0]["agent"]["State"], "none")   # created, not Initialized
        self.assertEqual(self.session.diagnostics()["State"], "none")


if __name__ == "__main__":
    unittest.main()
