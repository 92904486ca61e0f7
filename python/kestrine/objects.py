"""A host's own objects, which Kestrine calls by member name through the
late-bound Invoke of org.kestrine.Automation1.

Design notes
------------
Lookups. A data port is called once per scan point, so what a call needs to
know about a class is worked out once per class, not per call: the class's
public names by lower-case name (`_Members`) and, per method, how many
positional arguments it takes (`_Arity`, keyed by the function, so a method
replaced on the class is measured again). What belongs to the instance is
still looked at per call, since it changes: its public attributes take part
in the name lookup, and the member is always fetched from the object itself.

Invariants: a name found is the one `dir(obj)` would give first among those
equal to the member without regard to case (so a member added to the class
after its first call is found, the table being read again on a miss, and one
removed is not, the fetch failing); an arity answers exactly what
`inspect.signature(target).bind(*args)` answers for positional arguments.
One change goes unseen: a second spelling of a name the table already has
(`FROB` added beside `Frob`), which a class has no reason to make.
A class that defines its own `__dir__` is looked up through `dir` on every
call, as its names are its own to give.
"""

import inspect
import types
import weakref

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
        name, target = self._member(member)
        if name is None:
            raise self._unknown(member)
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
            takes = _Arity.of(target).takes(len(args))
        except TypeError:   # no signature to be read: as a call that does not fit
            takes = False
        if not takes:
            raise self._arg_count(member)
        return target(*args)

    def _member(self, member):
        """(name, value) of the member `member` names in any letter case, or
        (None, None)."""
        cls = type(self)
        if cls.__dir__ is not object.__dir__:
            return self._member_by_dir(member)
        wanted = member.lower()
        own = getattr(self, "__dict__", None) or {}
        name = _name_in(_Members.of(cls), own, wanted)
        if name is None or (name not in own and not _on_class(cls, name)):
            # Added to the class or gone from it since the table was made.
            name = _name_in(_Members.of(cls, fresh=True), own, wanted)
            if name is None:
                return None, None
        return name, getattr(self, name)

    def _member_by_dir(self, member):
        wanted = member.lower()
        for name in dir(self):
            if name.lower() == wanted and _is_member_name(name):
                return name, getattr(self, name)
        return None, None

    def _unknown(self, member):
        return AutomationError(E_UNKNOWN_MEMBER, f"{self.type_name}.{member}",
                               "Object doesn't support this property or method")

    def _arg_count(self, member):
        return AutomationError(E_ARG_COUNT, f"{self.type_name}.{member}",
                               "Wrong number of arguments or invalid property assignment")


# Names of the base class that are no members of the objects.
_BASE_NAMES = {name for name in dir(HostObject) if not name.startswith("_")}


def _is_member_name(name):
    return not name.startswith("_") and name not in _BASE_NAMES


def _name_in(members, own, wanted):
    """The name `dir` gives first for `wanted` among the class's `members`
    and the instance's own attributes `own`."""
    found = [n for n in own if n.lower() == wanted and _is_member_name(n)]
    name = members.name(wanted)
    if name is not None:
        found.append(name)
    return min(found) if found else None


def _on_class(cls, name):
    return any(name in vars(c) for c in cls.__mro__)


class _Members:
    """The public names of a class by lower-case name, each the one that
    sorts first among those of the same spelling (as `dir` lists them)."""

    _of = weakref.WeakKeyDictionary()

    def __init__(self, cls):
        self._names = {}
        for name in dir(cls):   # sorted
            if _is_member_name(name):
                self._names.setdefault(name.lower(), name)

    @classmethod
    def of(cls, klass, fresh=False):
        """The table of `klass`; `fresh` reads the class again."""
        members = None if fresh else cls._of.get(klass)
        if members is None:
            members = cls._of[klass] = cls(klass)
        return members

    def name(self, wanted):
        return self._names.get(wanted)


class _Arity:
    """How many positional arguments a callable takes: from `least` to
    `most` (None: no limit); none at all when it needs a keyword-only one."""

    _of = weakref.WeakKeyDictionary()   # function -> arity of a method made of it

    def __init__(self, target):
        self.least, self.most = 0, 0
        for p in inspect.signature(target).parameters.values():
            if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD):
                self.most += 1
                if p.default is p.empty:
                    self.least += 1
            elif p.kind == p.VAR_POSITIONAL:
                self.most = None
            elif p.kind == p.KEYWORD_ONLY and p.default is p.empty:
                self.least, self.most = 1, 0
                break

    def takes(self, count):
        return self.least <= count and (self.most is None or count <= self.most)

    @classmethod
    def of(cls, target):
        """The arity of `target`; a bound method's is kept for its function
        (with the object it is bound to left out, whichever object that is)."""
        if type(target) is not types.MethodType:
            return cls(target)
        function = target.__func__
        try:
            arity = cls._of.get(function)
        except TypeError:   # a function that cannot be weakly referenced
            return cls(target)
        if arity is None:
            arity = cls(target)
            try:
                cls._of[function] = arity
            except TypeError:
                pass
        return arity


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
