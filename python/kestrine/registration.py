"""Registering a host's peer classes (Dravmor.Dravmor, Pellow.OleDataPort)
in Kestrine's settings store, so that the agent creates them through the
host's class factory on the bus (docs/dbus.md, "Registering a peer")."""

import subprocess
import tempfile
import uuid

# Class ids made from the ProgID, so that registering a class again keeps
# its id.
_CLASS_ID_NAMESPACE = uuid.UUID("5b0d7c52-8f0e-4c38-9d1e-7a4c2f6e1b93")


class RegistrationError(Exception):
    """`kestrine` refused the registration; `status` is its exit status and
    `output` what it printed."""

    def __init__(self, status, output):
        super().__init__(f"kestrine exited with status {status}: {output.strip()}")
        self.status = status
        self.output = output


def class_id_of(prog_id):
    """The class id this module registers `prog_id` under, as {...}."""
    return "{" + str(uuid.uuid5(_CLASS_ID_NAMESPACE, prog_id.lower())).upper() + "}"


def peer_classes_reg(prog_ids, bus_name, description="served by a Python host"):
    """The class entries of `prog_ids`, served on the bus by `bus_name`, as
    the text of a .reg file for `kestrine reg import`."""
    lines = ["Windows Registry Editor Version 5.00", ""]
    for prog_id in prog_ids:
        clsid = class_id_of(prog_id)
        lines += [f"[HKEY_CLASSES_ROOT\\{prog_id}]", f'@="{description}"', "",
                  f"[HKEY_CLASSES_ROOT\\{prog_id}\\Clsid]", f'@="{clsid}"', "",
                  f"[HKEY_CLASSES_ROOT\\CLSID\\{clsid}]", f'@="{description}"', "",
                  f"[HKEY_CLASSES_ROOT\\CLSID\\{clsid}\\ProgID]", f'@="{prog_id}"', "",
                  f"[HKEY_CLASSES_ROOT\\CLSID\\{clsid}\\LocalServer32]", f'"BusName"="{bus_name}"', ""]
    return "\n".join(lines)


def register_peer_class(prog_id, bus_name, kestrine="kestrine", registry=None, timeout=30):
    """Registers `prog_id` as served by the process that owns `bus_name`,
    with `kestrine regserver --class PROGID --bus-name NAME`. A kestrine
    whose regserver has no --class yet gets the same entries through
    `kestrine reg import` instead. `registry` is the store
    (default: $KESTRINE_REGISTRY, else the user's). Raises
    RegistrationError."""
    store = ["--registry", registry] if registry else []
    done = subprocess.run([kestrine, "regserver", *store, "--class", prog_id, "--bus-name", bus_name],
                          capture_output=True, text=True, timeout=timeout, check=False)
    if done.returncode == 0:
        return
    output = done.stdout + done.stderr
    if done.returncode != 2 or "--class" not in output:
        raise RegistrationError(done.returncode, output)
    # An older kestrine: its command line has no --class.
    with tempfile.NamedTemporaryFile("w", suffix=".reg", encoding="utf-8") as reg:
        reg.write(peer_classes_reg([prog_id], bus_name))
        reg.flush()
        imported = subprocess.run([kestrine, "reg", *store, "import", reg.name],
                                  capture_output=True, text=True, timeout=timeout, check=False)
    if imported.returncode != 0:
        raise RegistrationError(imported.returncode, imported.stdout + imported.stderr)
