"""A small typed client of Kestrine's automation server (`kestrine serve`)
over dbus-python, for host applications written in Python.

    import kestrine
    session = kestrine.Session()                 # the session bus, or Session(address)
    session.serve_class("Dravmor.Dravmor", lambda: machine)
    session.take_name("com.example.Host1")       # the BusName the classes are registered with
    agent = session.create_agent()
    if agent.Initialize(host_context, "") != -1: ...
    agent.GetAgentCommand("AgentCalibrateTip")   # typed: org.kestrine.Agent1

Calls between the host and the server go on the server's direct
connection once it is up, and on the bus otherwise (KESTRINE_DIRECT=0 keeps
them there). The contract behind it is docs/dbus.md. It needs dbus-python
and PyGObject (Debian: python3-dbus, python3-gi), which belong to the
system's Python, /usr/bin/python3.
"""

from .errors import AutomationError
from .objects import ClassFactory, HostObject, KIND_GET, KIND_METHOD, KIND_PUT
from .registration import RegistrationError, peer_classes_reg, register_peer_class
from .session import AGENT_PROG_ID, SERVER_NAME, RemoteObject, Reply, Session
from .values import Array, Value, from_python, to_python

__all__ = [
    "AGENT_PROG_ID", "SERVER_NAME", "Array", "AutomationError", "ClassFactory", "HostObject", "KIND_GET",
    "KIND_METHOD", "KIND_PUT", "RemoteObject", "Reply", "Session", "Value", "from_python",
    "RegistrationError", "peer_classes_reg", "register_peer_class", "to_python",
]
