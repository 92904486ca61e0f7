#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_server (tests/fuzz/corpus/server/).

Each seed is a small program in the byte code ServerFuzzer.cpp and
ServerFuzzPeer.cpp read: one byte picks an operation, the bytes after it
its details. The helpers below spell that code out, so that a seed says
what it does; run this again after the code changes:

    python3 tests/fuzz/server-seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "server")

# A's operations (Input::step): the byte modulo 16.
INVOKE, POST, REFCOUNT, INTROSPECT, RAW, ANSWER, IGNORE, FORGE_REPLY, FORGE_DEPARTURE, LEAVE, WAIT, OTHER = (
    0, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14)
# B's operations (runBatch in ServerFuzzOtherUser.cpp): the byte modulo 12.
B_INVOKE, B_POST, B_REFCOUNT, B_INTROSPECT, B_RAW, B_FORGE_REPLY, B_FORGE_DEPARTURE, B_ANSWER, B_IGNORE, B_LEAVE = (
    0, 2, 3, 4, 5, 6, 8, 9, 10, 11)

MEMBERS = ["Echo", "Fresh", "Keep", "Drop", "Kept", "Call", "Try", "Post", "CallKept",
           "Fail", "Spin", "Value", "CreateObject", "echo", "FRESH"]

# Paths (BusPeer::objectPath), the byte modulo 10.
ROOT, FACTORY, SEEN = 0, 3, 4


def member(name):
    return bytes([MEMBERS.index(name)])


def path(which, newest=0):
    return bytes([which]) + (bytes([newest]) if which == SEEN else b"")


def text(s):
    raw = s.encode("ascii")
    return bytes([len(raw)]) + raw


# Values (BusPeer::appendValue), the byte modulo 18.
def v_empty():
    return bytes([0])


def v_integer(n):
    return bytes([2]) + struct.pack("<h", n)


def v_long(n):
    return bytes([3]) + struct.pack("<i", n)


def v_string(s):
    return bytes([5]) + text(s)


def v_array_of_longs(*values):
    # one dimension, lower bound 0, the count from the byte; no extra element
    return bytes([13, 0, len(values), 1]) + b"".join(v_long(v) for v in values)


# Object addresses (BusPeer::appendObject), the byte modulo 12.
def o_mine(k=0):
    return bytes([1, k])


def o_seen(newest=0):
    return bytes([4, newest])


def o_root():
    return bytes([6])


def o_server_by_well_known_name():
    return bytes([7, 1])


def o_other_client():
    return bytes([8, 0])


def o_bus():
    return bytes([9])


def v_object(address):
    return bytes([8]) + address


def arg(value, by_ref=False):
    return bytes([0 if by_ref else 1]) + value


def invoke(op, target, name, args=(), kind=1, to_well_known=False, caller=None):
    """An Invoke of `name` on `target`; `args` are arg() values, except that
    Call, Try and Post take an object address and a member name first."""
    body = bytes([0 if to_well_known else 1]) + target + member(name) + bytes([1, 3])  # interface, shape
    body += bytes([{1: 0, 2: 4, 3: 5, 4: 6, 8: 7}[kind]])
    body += bytes([len(args)])
    for a in args:
        body += a
    body += bytes([0]) if caller else bytes([1])  # the caller "host", or none
    return bytes([op]) + body


def call_out(op, target, name, address, callee_member, rest=()):
    body = bytes([1]) + target + member(name) + bytes([1, 3, 0, 2 + len(rest)])
    body += bytes([1]) + address                  # the object to call
    body += bytes([1]) + member(callee_member)     # the member to call on it
    for a in rest:
        body += a
    body += bytes([1])
    return bytes([op]) + body


def call_kept(index, callee_member):
    body = bytes([1]) + path(ROOT) + member("CallKept") + bytes([1, 3, 0, 2])
    body += bytes([1, index]) + bytes([1]) + member(callee_member) + bytes([1])
    return bytes([INVOKE]) + body


def refcount(add, target, count_pick=0, expect_reply=True):
    return bytes([REFCOUNT, 1 if add else 0, 1]) + target + bytes([count_pick, 1 if expect_reply else 0])


def introspect(target):
    return bytes([INTROSPECT, 1, 0]) + target + b"\x01"


def answer(index, how, *value):
    return bytes([ANSWER, index, how]) + b"".join(value)


def answer_value(index, value, by_ref=()):
    return answer(index, 0, value, bytes([len(by_ref)]), *by_ref)


def wait(ms=20):
    return bytes([WAIT, ms - 1])


def other(program):
    return bytes([OTHER, len(program) - 1]) + program


def b_invoke(target, name, args=()):
    return invoke(B_INVOKE, target, name, args)


SEEDS = {
    "echo-long": invoke(INVOKE, path(ROOT), "Echo", [arg(v_long(7))]),
    "echo-by-reference-array": invoke(INVOKE, path(ROOT), "Echo", [arg(v_array_of_longs(1, 2, 3), by_ref=True)]),
    "value-put-then-get": invoke(INVOKE, path(ROOT), "Value", [arg(v_string("kept"))], kind=4)
                          + invoke(INVOKE, path(ROOT), "Value", kind=2),
    "fresh-then-release":
        invoke(INVOKE, path(ROOT), "Fresh") + wait()
        + refcount(True, path(SEEN)) + refcount(False, path(SEEN)) + refcount(False, path(SEEN)),
    "factory-create": invoke(INVOKE, path(FACTORY), "CreateObject", [arg(v_string("Fuzz.Probe"))])
                      + invoke(INVOKE, path(FACTORY), "CreateObject", [arg(v_string("No.Such"))]),
    "introspect-nodes": introspect(path(ROOT)) + introspect(path(8, 3)) + invoke(INVOKE, path(ROOT), "Fresh") + wait()
                        + introspect(path(SEEN)),
    "fail-and-unknown-member": invoke(INVOKE, path(ROOT), "Fail", [arg(v_long(438)), arg(v_string("no"))])
                               + invoke(INVOKE, path(ROOT), "Fresh", [arg(v_long(1))]),
    "call-back-answered":
        call_out(INVOKE, path(ROOT), "Call", o_mine(0), "Echo", [arg(v_integer(5))]) + wait()
        + answer_value(0, v_long(42)) + wait(),
    "call-back-unanswered":
        call_out(INVOKE, path(ROOT), "Call", o_mine(1), "Echo") + wait() + wait() + invoke(INVOKE, path(ROOT), "Echo"),
    "call-back-nested":
        call_out(INVOKE, path(ROOT), "Call", o_mine(0), "Echo") + wait()
        + call_out(INVOKE, path(ROOT), "Call", o_mine(1), "Echo") + wait()
        + answer_value(1, v_long(2)) + answer_value(0, v_long(1)) + wait(),
    "call-back-error-answer":
        call_out(INVOKE, path(ROOT), "Try", o_mine(0), "Echo") + wait() + answer(0, 5, text("x"), b"\x00", text("S"), text("D"))
        + wait(),
    "keep-and-call-kept":
        invoke(INVOKE, path(ROOT), "Keep", [arg(v_object(o_mine(2)))])
        + call_kept(0, "Echo") + wait()
        + answer_value(0, v_empty()) + wait(),
    "post-back": call_out(POST, path(ROOT), "Post", o_mine(0), "Echo") + wait() + invoke(INVOKE, path(ROOT), "Echo"),
    "spin-returns-object": invoke(INVOKE, path(ROOT), "Spin", [arg(v_long(10)), arg(v_object(o_root()))]) + wait(),
    "server-calls-itself":
        call_out(INVOKE, path(ROOT), "Call", o_server_by_well_known_name(), "Echo", [arg(v_long(3))]) + wait(),
    "call-the-bus": call_out(INVOKE, path(ROOT), "Call", o_bus(), "Echo") + wait(),
    "leave-holding-objects":
        invoke(INVOKE, path(ROOT), "Fresh") + invoke(INVOKE, path(ROOT), "Fresh") + wait() + bytes([LEAVE])
        + invoke(INVOKE, path(ROOT), "Echo"),
    "forged-departure-of-self":
        invoke(INVOKE, path(ROOT), "Fresh") + wait() + bytes([FORGE_DEPARTURE, 2, 1]) + invoke(INVOKE, path(ROOT), "Echo"),
    "other-user-calls":
        invoke(INVOKE, path(ROOT), "Fresh") + wait()
        + other(b_invoke(path(ROOT), "Fresh") + b_invoke(path(SEEN), "Echo")
                + bytes([B_REFCOUNT, 0, 1]) + path(SEEN) + bytes([0, 1])
                + bytes([B_INTROSPECT, 1, 0]) + path(ROOT) + b"\x01"),
    "other-user-forges-departure-of-a":
        invoke(INVOKE, path(ROOT), "Fresh") + wait() + other(bytes([B_FORGE_DEPARTURE, 0, 1])) + invoke(INVOKE, path(ROOT), "Echo"),
    "other-user-forges-reply-to-a-call-back":
        call_out(INVOKE, path(ROOT), "Call", o_mine(0), "Echo") + wait()
        + other(bytes([B_FORGE_REPLY, 0, 0, 2, 0, 0]) + bytes([B_FORGE_REPLY, 0, 0, 2, 2])
                + bytes([B_FORGE_REPLY, 0, 0, 2, 3, 0]) + bytes([B_FORGE_REPLY, 0, 0, 1, 0, 1]))
        + answer_value(0, v_long(9)) + wait(),
    "a-forges-reply-and-departure":
        call_out(INVOKE, path(ROOT), "Call", o_other_client(), "Echo") + bytes([FORGE_REPLY, 0, 0, 2, 0, 0]) + wait()
        + bytes([FORGE_DEPARTURE, 0, 1]),
    "malformed-invoke-shapes":
        bytes([INVOKE, 1]) + path(ROOT) + member("Echo") + bytes([1, 0])
        + bytes([INVOKE, 1]) + path(ROOT) + member("Echo") + bytes([1, 1])
        + bytes([INVOKE, 1]) + path(ROOT) + member("Echo") + bytes([1, 2])
        + bytes([RAW, 1]) + path(ROOT) + bytes([0, 0, 4, 0xAA, 0xBB, 0xCC, 0xDD, 1]),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        if not name.startswith("README"):
            os.remove(os.path.join(OUT, name))
    for name, program in sorted(SEEDS.items()):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(program)
    print(f"wrote {len(SEEDS)} seeds to {OUT}")


if __name__ == "__main__":
    main()
