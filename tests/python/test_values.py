"""Automation values of the kestrine package on the wire, without a bus:
the tag each Python value gets, round trips through (qv), and the malformed
values a peer can send."""

import unittest

import dbus

from kestrine import Array, AutomationError, Value, from_python, to_python
from kestrine.values import decode, encode

OWN = ("", "/")


def round_trip(value):
    tag, v = encode(value, lambda obj: OWN if obj is None else obj)
    return decode(tag, v, lambda address: address)


class ValuesTest(unittest.TestCase):

    def test_tags_of_python_values(self):
        cases = [
            ("None is Empty", None, Value.EMPTY),
            ("bool before int", True, Value.BOOLEAN),
            ("a 32-bit int is Long", -2**31, Value.LONG),
            ("a wider int is Double", 2**31, Value.DOUBLE),
            ("float", 0.5, Value.DOUBLE),
            ("str", "x", Value.STRING),
            ("list", [1, "a"], Value.ARRAY),
            ("a Value keeps its tag", Value.integer(3), Value.INTEGER),
        ]
        for name, x, tag in cases:
            with self.subTest(name):
                self.assertEqual(from_python(x).tag, tag)

    def test_round_trips(self):
        cases = [Value.empty(), Value.null(), Value.missing(), Value.integer(-32768), Value.long(2**31 - 1),
                 Value.double(-0.25), Value.string("Größe"), Value.boolean(True), Value.boolean(False),
                 Value(Value.OBJECT, (":1.7", "/org/kestrine/object/host/Host/1")),
                 Value.array([1, [2.5, "x"], None])]
        for value in cases:
            with self.subTest(repr(value)):
                self.assertEqual(to_python(round_trip(value)), to_python(value))
                self.assertEqual(round_trip(value).tag, value.tag)

    def test_text_as_utf16_units(self):
        units = dbus.Array([dbus.UInt16(c) for c in (0x41, 0, 0xD800)], signature="q")
        self.assertEqual(decode(Value.STRING, units, None).value, "A\x00\ud800")

    def test_malformed_values_raise_error_5(self):
        def array(bounds, items):
            return dbus.Struct((dbus.Array([dbus.Struct(b, signature="ii") for b in bounds], signature="(ii)"),
                                dbus.Array(items, signature="(qv)")), signature="a(ii)a(qv)")
        item = dbus.Struct((dbus.UInt16(2), dbus.Int16(1)), signature="qv")
        cases = [
            ("Integer as a string", Value.INTEGER, dbus.String("1")),
            ("Long as an Int16", Value.LONG, dbus.Int16(1)),
            ("an unknown tag", 77, dbus.Byte(0)),
            ("more items than the bounds", Value.ARRAY, array([(0, 1)], [item, item])),
            ("a negative count", Value.ARRAY, array([(0, -1)], [])),
            ("three dimensions", Value.ARRAY, array([(0, 1), (0, 1), (0, 1)], [item])),
            ("an Object without its path", Value.OBJECT, dbus.Struct(("a", "b"), signature="ss")),
        ]
        for name, tag, v in cases:
            with self.subTest(name):
                with self.assertRaises(AutomationError) as raised:
                    decode(tag, v, lambda address: address)
                self.assertEqual(raised.exception.number, 5)

    def test_array_bounds_survive(self):
        value = Value(Value.ARRAY, Array([Value.long(i) for i in range(6)], [(1, 2), (0, 3)]))
        self.assertEqual(round_trip(value).value.bounds, [(1, 2), (0, 3)])


if __name__ == "__main__":
    unittest.main()
