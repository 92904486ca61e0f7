"""A private message bus with `kestrine serve` on it, for the tests of the
Python package: a dbus-daemon of its own in a temporary folder, a fresh
settings store, and the server. Every wait has a deadline; nothing sleeps
for a fixed time."""

import os
import shutil
import subprocess
import tempfile
import time

import dbus
import dbus.bus

SERVER_NAME = "org.kestrine.Kestrine1"
START_TIMEOUT_S = 20.0
POLL_S = 0.02

_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def wait_for(condition, timeout, what):
    """Polls `condition` until it holds; raises TimeoutError naming `what`
    after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} within {timeout:g} s")
        time.sleep(POLL_S)


class KestrineOnPrivateBus:
    """The bus, the store and the server; `stop()` ends all of them. `env`
    adds to the server's environment; its direct sockets lie in
    `runtime`/kestrine/."""

    def __init__(self, kestrine, settings=None, env=None):
        self.kestrine = kestrine
        self.work = tempfile.mkdtemp(prefix="kestrine-pytest.")
        self.daemon = self.server = None
        socket = os.path.join(self.work, "bus")
        config = os.path.join(self.work, "bus.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(_BUS_CONFIG.format(socket=socket))
        self.address = f"unix:path={socket}"
        self.trace = os.path.join(self.work, "trace.jsonl")
        home = os.path.join(self.work, "home")
        self.runtime = runtime = os.path.join(self.work, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        self.registry = os.path.join(home, "registry.db")
        self.env = dict(os.environ, KESTRINE_HOME=home, KESTRINE_REGISTRY=self.registry,
                        QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=runtime, DBUS_SESSION_BUS_ADDRESS=self.address,
                        **(env or {}))
        for name in ("DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE"):
            self.env.pop(name, None)
        try:
            self.daemon = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile"],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(lambda: os.path.exists(socket), START_TIMEOUT_S, "dbus-daemon did not make its socket")
            if settings:
                self.kestrine_tool("reg", "import", settings)
            self.log = open(os.path.join(self.work, "serve.log"), "w+", encoding="utf-8")
            self.server = subprocess.Popen([kestrine, "serve", "--address", self.address, "--grace", "60000",
                                            "--trace", self.trace],
                                           env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
            probe = dbus.bus.BusConnection(self.address)
            try:
                wait_for(lambda: self.server.poll() is not None or probe.name_has_owner(SERVER_NAME),
                         START_TIMEOUT_S, "kestrine serve did not take its name")
            finally:
                probe.close()
            if self.server.poll() is not None:
                raise RuntimeError(f"kestrine serve ended: {self.server_output()}")
        except BaseException:
            self.stop()
            raise

    def kestrine_tool(self, *args):
        """Runs `kestrine ARGS` with the test's store and bus."""
        done = subprocess.run([self.kestrine, *args], env=self.env, capture_output=True, text=True,
                              timeout=START_TIMEOUT_S, check=False)
        if done.returncode != 0:
            raise RuntimeError(f"kestrine {' '.join(args)}: {done.stdout}{done.stderr}")
        return done.stdout

    def server_output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        for process in (self.server, self.daemon):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(timeout=10)
        if getattr(self, "log", None):
            self.log.close()
        if os.environ.get("KEEP") == "1":
            print(f"kept {self.work}")
        else:
            shutil.rmtree(self.work, ignore_errors=True)
