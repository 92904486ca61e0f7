"""A host's own objects, which Kestrine calls by member name through the
late-bound Invoke of org.kestrine.Automation1."""

import inspect

from .errors import AutomationError

KIND_METHOD, KIND_GET, KIND_PUT = 1, 2, 4
# A caller that does not know whether a name is a method or a property
# (kind 3 = method | get).
KIND_METHOD_OR_GET = KIND_METHOD | KIND_GET

E_UNKNOWN_MEMBER = 438
E_ARG_COUNT = 450


class HostObject:
    """Base of every object a host serves: the host context, the machine
    data object, the data port, a class factory.

    Members are found by name without regard to letter case. A public
    method answers method calls and indexed property reads
    (`def s(self, i, j)`); a public attribute or Python property answers
    reads, and writes when it can be set. Arguments arrive as plain Python
    values (`to_python`); a result goes back as `from_python` makes it, or
    exactly as given when it is a `Value` (say `Value.integer(-1)` where the
    caller needs an Integer). A member raises `AutomationError` to fail its
    call; any other exception fails the call with error 51 and is printed.

    `party` names the object's side in the path it is exported at
    (/org/kestrine/object/<party>/<class>/<n>): "host", "machine",
    "dataport"; Kestrine's call traces show it, with the class name."""

    party = "host"

    @property
    def type_name(self):
        return type(self).__name__

    def automation_call(self, member, kind, args):
        """Runs `member` with the plain arguments `args` for a call of
        `kind`; returns its result. Raises AutomationError 438 for a member
        there is not, 450 for a wrong number of arguments."""
        name = self._member_name(member)
        if name is None:
            raise self._unknown(member)
        target = getattr(self, name)
        if kind == KIND_PUT:
            if callable(target) or len(args) != 1:
                raise self._unknown(member) if callable(target) else self._arg_count(member)
            try:
                setattr(self, name, args[0])
            except AttributeError:
                raise AutomationError(E_UNKNOWN_MEMBER, f"{self.type_name}.{member}",
                                      "the property is read-only") from None
            return None
        if not callable(target):
            if args:
                raise self._arg_count(member)
            return target
        try:
            inspect.signature(target).bind(*args)
        except TypeError:
            raise self._arg_count(member) from None
        return target(*args)

    def _member_name(self, member):
        wanted = member.lower()
        for name in dir(self):
            if name.lower() == wanted and not name.startswith("_") and name not in _BASE_NAMES:
                return name
        return None

    def _unknown(self, member):
        return AutomationError(E_UNKNOWN_MEMBER, f"{self.type_name}.{member}",
                               "Object doesn't support this property or method")

    def _arg_count(self, member):
        return AutomationError(E_ARG_COUNT, f"{self.type_name}.{member}",
                               "Wrong number of arguments or invalid property assignment")


# Names of the base class that are no members of the objects.
_BASE_NAMES = {name for name in dir(HostObject) if not name.startswith("_")}


class ClassFactory(HostObject):
    """A host's class factory, published at /org/kestrine/ClassFactory: the
    agent creates the host's peer classes (Dravmor.Dravmor,
    Pellow.OleDataPort) through it, by ProgID in any letter case."""

    def __init__(self):
        self._classes = {}

    def add_class(self, prog_id, make):
        """Serves `prog_id`: `make()` returns the HostObject to hand out
        (a new one, or the same one each time)."""
        self._classes[prog_id.lower()] = make

    def CreateObject(self, prog_id):
        make = self._classes.get(str(prog_id).lower())
        if make is None:
            raise AutomationError(429, str(prog_id), "ActiveX component can't create object")
        return make()
