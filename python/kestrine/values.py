"""Automation values as they cross the bus.

Every late-bound value is the D-Bus struct (qv): a type tag and a variant
whose signature the tag fixes (docs/dbus.md, "Values"). `Value` keeps the
tag, so a host can say exactly what it sends (`Value.integer(6)` is not
`Value.long(6)`); `from_python` picks a tag for a plain Python value and
`to_python` gives one back.
"""

import math

import dbus

from .errors import AutomationError

# The automation error number of a malformed value.
E_INVALID_CALL = 5
E_TYPE_MISMATCH = 13

# Bounds on what a peer can make us build: arrays nest this deep at most and
# hold this many items at most.
MAX_DEPTH = 8
MAX_ITEMS = 1 << 20


class Array:
    """A variant array: (lower bound, count) per dimension, then the items
    with the first index varying fastest."""

    def __init__(self, items, bounds=None):
        self.items = list(items)
        self.bounds = list(bounds) if bounds is not None else [(0, len(self.items))]

    def __eq__(self, other):
        return isinstance(other, Array) and self.items == other.items and self.bounds == other.bounds

    def __repr__(self):
        return f"Array({self.bounds!r}, {self.items!r})"


class Value:
    """One automation value: its tag and a plain payload.

    Payloads: None (Empty, Null, Missing), int (Integer, Long), float
    (Double), str, bool, an object (a `HostObject`, a `RemoteObject`, or a
    (bus name, path) pair) for Object, an `Array` for Array."""

    EMPTY, NULL, INTEGER, LONG, DOUBLE, STRING, OBJECT, MISSING, BOOLEAN = 0, 1, 2, 3, 5, 8, 9, 10, 11
    ARRAY = 0x200C
    PARAM_NOT_FOUND = -2147352572
    NAMES = {0: "Empty", 1: "Null", 2: "Integer", 3: "Long", 5: "Double", 8: "String", 9: "Object",
             10: "Missing", 11: "Boolean", 0x200C: "Array"}

    __slots__ = ("tag", "value")

    def __init__(self, tag, value=None):
        self.tag = tag
        self.value = value

    @classmethod
    def empty(cls):
        return cls(cls.EMPTY)

    @classmethod
    def null(cls):
        return cls(cls.NULL)

    @classmethod
    def missing(cls):
        return cls(cls.MISSING)

    @classmethod
    def integer(cls, n):
        return cls(cls.INTEGER, int(n))

    @classmethod
    def long(cls, n):
        return cls(cls.LONG, int(n))

    @classmethod
    def double(cls, x):
        return cls(cls.DOUBLE, float(x))

    @classmethod
    def string(cls, s):
        return cls(cls.STRING, str(s))

    @classmethod
    def boolean(cls, b):
        return cls(cls.BOOLEAN, bool(b))

    @classmethod
    def array(cls, items, bounds=None):
        return cls(cls.ARRAY, Array([from_python(i) for i in items], bounds))

    def __eq__(self, other):
        return isinstance(other, Value) and (self.tag, self.value) == (other.tag, other.value)

    def __repr__(self):
        name = self.NAMES.get(self.tag, f"tag {self.tag}")
        return name if self.value is None else f"{name} {self.value!r}"


def from_python(x):
    """A plain Python value as a Value: None Empty, bool Boolean, int Long
    (Double beyond 32 bits), float Double, str String, list or tuple a
    zero-based Array, an object Object; a Value stays as it is."""
    if isinstance(x, Value):
        return x
    if x is None:
        return Value.empty()
    if isinstance(x, bool):
        return Value.boolean(x)
    if isinstance(x, int):
        return Value.long(x) if -2**31 <= x < 2**31 else Value.double(x)
    if isinstance(x, float):
        return Value.double(x)
    if isinstance(x, str):
        return Value.string(x)
    if isinstance(x, (list, tuple)):
        return Value.array(x)
    return Value(Value.OBJECT, x)


def to_python(value):
    """A Value as a plain Python value: Empty, Null and Missing None, an
    Array a list of its items (in wire order), the rest their payload."""
    if value.tag == Value.ARRAY:
        return [to_python(i) for i in value.value.items]
    return value.value


def encode(value, address_of):
    """Value -> the (tag, variant) pair of a (qv) struct. `address_of` turns
    the payload of an Object into its (bus name, path)."""
    t = value.tag
    if t in (Value.EMPTY, Value.NULL):
        v = dbus.Byte(0)
    elif t == Value.INTEGER:
        v = dbus.Int16(value.value)
    elif t == Value.BOOLEAN:
        v = dbus.Int16(-1 if value.value else 0)
    elif t == Value.LONG:
        v = dbus.Int32(value.value)
    elif t == Value.MISSING:
        v = dbus.Int32(Value.PARAM_NOT_FOUND)
    elif t == Value.DOUBLE:
        v = dbus.Double(value.value)
    elif t == Value.STRING:
        v = dbus.String(value.value)
    elif t == Value.OBJECT:
        bus, path = address_of(value.value)
        v = dbus.Struct((dbus.String(bus), dbus.ObjectPath(path)), signature="so")
    elif t == Value.ARRAY:
        a = value.value
        bounds = dbus.Array([dbus.Struct((dbus.Int32(lb), dbus.Int32(n)), signature="ii") for lb, n in a.bounds],
                            signature="(ii)")
        items = dbus.Array([dbus.Struct(encode(from_python(i), address_of), signature="qv") for i in a.items],
                           signature="(qv)")
        v = dbus.Struct((bounds, items), signature="a(ii)a(qv)")
    else:
        raise AutomationError(E_INVALID_CALL, "kestrine", f"no encoding for tag {t}")
    return dbus.UInt16(t), v


# The numbers and the one D-Bus type each arrives as: the bulk of a scan
# point, decoded without the general path's tests.
_SCALARS = {Value.INTEGER: (dbus.Int16, int), Value.LONG: (dbus.Int32, int), Value.DOUBLE: (dbus.Double, float)}


def _malformed(what):
    raise AutomationError(E_INVALID_CALL, "kestrine", f"malformed value: {what}")


def decode(tag, v, object_at, depth=0):
    """(tag, variant payload) as dbus-python delivers it -> Value.
    `object_at((bus, path))` gives the payload of an Object. Raises
    AutomationError 5 for anything that does not match the wire contract."""
    if depth > MAX_DEPTH:
        _malformed("arrays nested too deep")
    tag = int(tag)
    scalar = _SCALARS.get(tag)
    if scalar is not None and type(v) is scalar[0]:
        return Value(tag, scalar[1](v))
    if tag in (Value.EMPTY, Value.NULL, Value.MISSING):
        return Value(tag)
    if tag == Value.INTEGER and isinstance(v, dbus.Int16):
        return Value.integer(v)
    if tag == Value.BOOLEAN and isinstance(v, (dbus.Int16, dbus.Boolean)):
        return Value.boolean(int(v) != 0)
    if tag == Value.LONG and isinstance(v, dbus.Int32):
        return Value.long(v)
    if tag == Value.DOUBLE and isinstance(v, dbus.Double):
        return Value.double(v)
    if tag == Value.STRING:
        if isinstance(v, dbus.String):
            return Value.string(str(v))
        if isinstance(v, dbus.Array) and all(isinstance(u, dbus.UInt16) for u in v):
            # Text that UTF-8 cannot carry crosses as its UTF-16 code units.
            units = b"".join(int(u).to_bytes(2, "little") for u in v)
            return Value.string(units.decode("utf-16-le", errors="surrogatepass"))
    if tag == Value.OBJECT and isinstance(v, dbus.Struct) and len(v) == 2 \
            and isinstance(v[0], dbus.String) and isinstance(v[1], dbus.ObjectPath):
        return Value(Value.OBJECT, object_at((str(v[0]), str(v[1]))))
    if tag == Value.ARRAY and isinstance(v, dbus.Struct) and len(v) == 2:
        bounds = [(int(b[0]), int(b[1])) for b in v[0]]
        if len(bounds) > 2 or any(n < 0 for _, n in bounds):
            _malformed("an array has one or two dimensions of a count >= 0")
        count = math.prod(n for _, n in bounds) if bounds else 0
        if count != len(v[1]) or count > MAX_ITEMS:
            _malformed("the element count does not match the bounds")
        items = [decode(i[0], i[1], object_at, depth + 1) for i in v[1]]
        return Value(Value.ARRAY, Array(items, bounds))
    _malformed(f"tag {tag} with a {type(v).__name__}")
