"""Helpers of the sarn tests: a private /sys/bus with board trees, the preloaded fake kernel,
EEPROM images and captured log records."""

import ctypes
import json
import logging
import os
import shutil
import subprocess
import sys
import unittest
import zlib

PCI_DEVICES = "/sys/bus/pci/devices"
# Board directories and device-tree nodes live in the same tmpfs, away from the scanned list.
DEVICES = "/sys/bus/_devices"
FIRMWARE = "/sys/bus/_devicetree"

MS_REC = 0x4000
MS_PRIVATE = 1 << 18


def private_sys_bus():
    """Moves this process into a private mount namespace with an empty tmpfs over /sys/bus.

    Raises SkipTest, saying why, where that cannot be done."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("a private mount namespace needs root")
    try:
        os.unshare(os.CLONE_NEWNS)
    except OSError as e:
        raise unittest.SkipTest(f"no private mount namespace: {e}")
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]
    # Nothing mounted here may reach the host's namespace.
    if libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        raise unittest.SkipTest(f"cannot make mounts private: {os.strerror(ctypes.get_errno())}")
    if libc.mount(b"tmpfs", b"/sys/bus", b"tmpfs", 0, b"mode=0755") != 0:
        raise unittest.SkipTest(f"cannot mount a tmpfs over /sys/bus: {os.strerror(ctypes.get_errno())}")
    os.makedirs(PCI_DEVICES)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(text.encode() if isinstance(text, str) else text)
    return path


def listed(directory, prefix):
    """Names in `directory` that begin with `prefix`, in the order the directory yields them."""
    return [name for name in os.listdir(directory) if name.startswith(prefix)]


class Boards:
    """Sensor boards under the private /sys/bus, rebuilt empty for each test."""

    def __init__(self):
        for d in (PCI_DEVICES, DEVICES, FIRMWARE):
            shutil.rmtree(d, ignore_errors=True)
        os.makedirs(PCI_DEVICES)

    def add_pci(self, name, vendor, device):
        """A PCI function; returns the path the scan meets (the link)."""
        real = os.path.join(DEVICES, name)
        write(os.path.join(real, "vendor"), vendor + "\n")
        write(os.path.join(real, "device"), device + "\n")
        link = os.path.join(PCI_DEVICES, name)
        os.symlink(real, link)
        return link

    def add_board(self, name="0000:03:00.0", device_id="0x7311"):
        return self.add_pci(name, "0x1e7c", device_id)

    def add_node(self, board, child, compatible):
        node = os.path.join(board, child)
        os.makedirs(node)
        of = os.path.join(FIRMWARE, os.path.basename(board) + "-" + child)
        write(os.path.join(of, "compatible"), compatible)
        os.symlink(of, os.path.join(node, "of_node"))
        return node

    def add_xadc(self, board, child="xadc", offset="100", raw="300", scale="2.5"):
        node = self.add_node(board, child, "xlnx,axi-xadc-1.00.a\0")
        iio = os.path.join(node, "iio:device0")
        write(os.path.join(iio, "in_temp0_offset"), offset + "\n")
        write(os.path.join(iio, "in_temp0_raw"), raw + "\n")
        write(os.path.join(iio, "in_temp0_scale"), scale + "\n")
        return node

    def add_iic(self, board, child="iic", bus="i2c-3", lm73=None):
        """An xiic node with its bus; with an LM73 client when `lm73` (millidegrees text) is given."""
        node = self.add_node(board, child, "xlnx,xps-iic-2.00.a\0")
        bus_dir = os.path.join(node, bus)
        number = bus.split("-", 1)[1]
        os.makedirs(os.path.join(bus_dir, number + "-0051"))
        if lm73 is not None:
            write(os.path.join(bus_dir, number + "-0049", "hwmon", "hwmon3", "temp1_input"), lm73)
        return node

    def add_packer(self, board, child="packer", entries=("video0", "v4l-subdev0")):
        node = self.add_node(board, child, "zelk,axi_matrix_packer-1.00.a\0")
        for e in entries:
            os.makedirs(os.path.join(node, "video4linux", e))
        return node

    def full_board(self, name="0000:03:00.0", device_id="0x7311", bus="i2c-3", lm73="41500\n"):
        board = self.add_board(name, device_id)
        self.add_xadc(board)
        self.add_iic(board, bus=bus, lm73=lm73)
        self.add_packer(board, entries=("video0", "v4l-subdev0", "v4l-subdev1"))
        return board


class FakeKernel:
    """The fake kernel preloaded into this interpreter, driven through its C API."""

    def __init__(self):
        library = os.environ.get("SARN_TEST_FAKE_KERNEL", "")
        if not library or library not in os.environ.get("LD_PRELOAD", ""):
            raise unittest.SkipTest("the fake kernel is not preloaded (LD_PRELOAD)")
        self.lib = ctypes.CDLL(library)
        self.lib.fk_load_json.argtypes = [ctypes.c_char_p]
        self.lib.fk_last_error.restype = ctypes.c_char_p
        self.lib.fk_inject.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint, ctypes.c_int]
        self.lib.fk_call_log.argtypes = [ctypes.c_char_p]
        self.lib.fk_call_log.restype = ctypes.c_void_p
        self.lib.fk_device_state.argtypes = [ctypes.c_char_p]
        self.lib.fk_device_state.restype = ctypes.c_void_p
        self.lib.fk_free.argtypes = [ctypes.c_void_p]
        self.lib.fk_reset()

    def close(self):
        self.lib.fk_reset()

    def load(self, *devices):
        if self.lib.fk_load_json(json.dumps({"devices": list(devices)}).encode()) != 0:
            raise RuntimeError(self.lib.fk_last_error().decode())

    def add_eeprom(self, image, path="/dev/i2c-3", **chip):
        self.load({"kind": "i2c", "path": path, "chips": {"0x51": {"image_hex": bytes(image).hex(), **chip}}})

    def inject(self, path, op, nth, err):
        self.lib.fk_inject(path.encode(), op.encode(), nth, err)

    def _take(self, pointer):
        if not pointer:
            return None
        try:
            return json.loads(ctypes.string_at(pointer).decode())
        finally:
            self.lib.fk_free(pointer)

    def calls(self, path="/dev/i2c-3"):
        return self._take(self.lib.fk_call_log(path.encode()))

    def smbus_writes(self, path="/dev/i2c-3"):
        return [c for c in self.calls(path) if c["op"] == "I2C_SMBUS" and c.get("read") is False]

    def eeprom(self, path="/dev/i2c-3"):
        """The first 72 bytes of the chip at 0x51."""
        return bytes.fromhex(self._take(self.lib.fk_device_state(path.encode()))["chips"]["81"])[:72]


def image(version, product, words=(), extra=b"", magic=b"ZELK", crc=None):
    """A 72-byte EEPROM image: `extra` goes at byte 21 (layouts 0, 1) or 20 (layout 2)."""
    b = bytearray(72)
    b[0:4] = magic
    b[4] = version
    b[5:5 + len(product)] = product.encode() if isinstance(product, str) else product
    at = 20 if version == 2 else 21
    b[at:at + len(extra)] = extra
    for i, w in enumerate(words):
        b[36 + 4 * i:40 + 4 * i] = (w & 0xFFFFFFFF).to_bytes(4, "big")
    b[68:72] = (zlib.crc32(bytes(b[:68])) if crc is None else crc).to_bytes(4, "big")
    return bytes(b)


# MAC 00 11 22 33 44 55, then the date field.
V1_EXTRA = bytes.fromhex("001122334455") + b"20261215"


class Records(logging.Handler):
    """Keeps every record it is handed."""

    def __init__(self):
        super().__init__(logging.NOTSET)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def messages(self, level=None, name=None):
        return [r.getMessage() for r in self.records
                if (level is None or r.levelno == level) and (name is None or r.name == name)]


def capture(name):
    """A handler on logger `name` (DEBUG) for the length of a test."""
    handler = Records()
    logger = logging.getLogger(name)
    logger.addHandler(handler)
    return handler, lambda: logger.removeHandler(handler)


def run_python(code, env=None, timeout=60):
    """Runs code in a fresh interpreter (this one's environment by default); returns (status, stdout, stderr)."""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=env)
    return r.returncode, r.stdout, r.stderr
