"""How a host object answers a late-bound call, without a bus: the member a
name finds and the argument counts it accepts, where what is kept per class
or per function from one call to the next could answer for another class,
another binding, or a class that has changed since."""

import inspect
import unittest

from kestrine import AutomationError, HostObject


def call(obj, member, *args, kind=1):
    """The result of the call, or the number of the AutomationError."""
    try:
        return obj.automation_call(member, kind, list(args))
    except AutomationError as e:
        return e.number


def pair(a, b):
    return (a, b)


class One(HostObject):
    def Frob(self, x):
        return ("One", x)


class Two(HostObject):
    def Frob(self, x, y):
        return ("Two", x, y)


class Fewer(One):
    def Frob(self):
        return "Fewer"


class Bound(HostObject):
    Pair = pair   # a method of this class: the object counts as `a`


class MemberLookupTest(unittest.TestCase):

    def test_same_name_different_arity(self):
        # Every row after the first one of its object runs on what the
        # earlier rows left behind.
        bound, own = Bound(), Bound()
        own.Own = pair   # an attribute of the object: a plain function of two
        cases = [
            ("One takes one", One(), "frob", (1,), ("One", 1)),
            ("Two takes two", Two(), "FROB", (1, 2), ("Two", 1, 2)),
            ("Two refuses one", Two(), "Frob", (1,), 450),
            ("One refuses two", One(), "Frob", (1, 2), 450),
            ("a subclass takes none", Fewer(), "frob", (), "Fewer"),
            ("a subclass refuses its base's one", Fewer(), "frob", (1,), 450),
            ("the base still takes one", One(), "frob", (3,), ("One", 3)),
            ("a function as a method takes one", bound, "pair", (5,), (bound, 5)),
            ("the same function as an attribute takes two", own, "own", (5, 6), (5, 6)),
            ("as an attribute it refuses one", own, "own", (5,), 450),
            ("as a method it still refuses two", bound, "pair", (5, 6), 450),
        ]
        for name, obj, member, args, expected in cases:
            with self.subTest(name):
                self.assertEqual(call(obj, member, *args), expected)

    def test_a_class_changed_after_its_first_call(self):
        class Port(HostObject):
            def Old(self):
                return "old"

        port = Port()
        self.assertEqual(call(port, "old"), "old")
        self.assertEqual(call(port, "new"), 438)

        Port.New = lambda self, x: ("new", x)
        Port.Old = lambda self, x, y: ("old", x, y)
        cases = [
            ("a member added", "NEW", (1,), ("new", 1)),
            ("a member replaced takes its new count", "old", (1, 2), ("old", 1, 2)),
            ("and refuses its former one", "old", (), 450),
        ]
        for name, member, args, expected in cases:
            with self.subTest(name):
                self.assertEqual(call(port, member, *args), expected)

        del Port.New
        self.assertEqual(call(port, "new", 1), 438)

    def test_attributes_of_the_object_itself(self):
        port = One()
        self.assertEqual(call(port, "frob", 1), ("One", 1))
        self.assertEqual(call(port, "Count", kind=2), 438)
        port.Count, port._hidden = 3, 4
        cases = [
            ("an attribute set after the first call", "count", 3),
            ("a private one is no member", "_hidden", 438),
            ("nor is one of the base class", "party", 438),
        ]
        for name, member, expected in cases:
            with self.subTest(name):
                self.assertEqual(call(port, member, kind=2), expected)
        port.Count = 4
        self.assertEqual(call(port, "count", kind=2), 4)
        self.assertEqual(call(port, "count", 9, kind=4), None)
        self.assertEqual(port.Count, 9)

    def test_argument_counts_as_a_signature_binds_them(self):
        class Shapes(HostObject):
            def plain(self, a, b): pass
            def defaults(self, a, b=1, c=2): pass
            def rest(self, a, *more): pass
            def only(self, a, /, b=0): pass
            def keyword(self, a, *, k): pass
            def keyword_default(self, a, *, k=0): pass
            @staticmethod
            def static(a): pass
            @classmethod
            def klass(cls, a): pass

        shapes = Shapes()
        for name in ("plain", "defaults", "rest", "only", "keyword", "keyword_default", "static", "klass"):
            target = getattr(shapes, name)
            for count in range(5):
                with self.subTest(f"{name} with {count}"):
                    try:
                        inspect.signature(target).bind(*range(count))
                        expected = None
                    except TypeError:
                        expected = 450
                    # Twice: once measured, once as kept.
                    self.assertEqual(call(shapes, name, *range(count)), expected)
                    self.assertEqual(call(shapes, name, *range(count)), expected)


if __name__ == "__main__":
    unittest.main()
