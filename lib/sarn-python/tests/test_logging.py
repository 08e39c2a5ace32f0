"""Forwarding of the module's log records to Python logging, each case in a fresh interpreter
(loggers are looked up once per process)."""

import json
import os
import textwrap
import unittest

import support

CHILD = textwrap.dedent("""
    import json, logging, sys

    class Keep(logging.Handler):
        def __init__(self):
            super().__init__()
            self.got = []

        def emit(self, record):
            self.got.append([record.name, record.levelno, record.getMessage(), record.args])

    keep = Keep()
    root = logging.getLogger()
    root.addHandler(keep)
    {before}
    import sarn
    out = {{}}
    def step(name, action):
        keep.got = []
        action()
        out[name] = keep.got
    {steps}
    print(json.dumps(out))
""")


def run(before, steps, env=None):
    code = CHILD.format(before=textwrap.dedent(before).strip(), steps=textwrap.dedent(steps).strip())
    status, out, err = support.run_python(code, env=env)
    if status != 0:
        raise AssertionError(f"child failed ({status}):\n{err}")
    return json.loads(out.strip().splitlines()[-1])


def levels(records):
    return sorted({level for _, level, _, _ in records})


def setUpModule():
    support.private_sys_bus()
    boards = support.Boards()
    board = boards.add_board("0000:03:00.0", "0x7311")
    # Records of three levels: an XADC without iio device (warn), a packer without video
    # device (error), a node of no known kind (debug; its text holds a % on purpose).
    boards.add_node(board, "xadc", "xlnx,axi-xadc-1.00.a")
    boards.add_packer(board, entries=("v4l-subdev0",))
    boards.add_node(board, "other", "acme,100%s-node")
    boards.add_iic(board)


class Forwarding(unittest.TestCase):
    def test_levels_names_and_texts(self):
        out = run("root.setLevel(logging.DEBUG)", "step('find', sarn.find_afes)")
        records = [r for r in out["find"] if r[0] == "sarn.base"]
        self.assertIn(["sarn.base", 10, "Searching for subdevices", []], records)
        self.assertIn(["sarn.base", 30, "Could not find XADC iio device", []], records)
        self.assertIn(["sarn.base", 40, "Found no video device", []], records)
        self.assertIn(["sarn.base", 10, "Found unsupported node: acme,100%s-node", []], records)
        self.assertLessEqual({r[0] for r in out["find"]}, {"sarn.base", "sarn.pci"})

    def test_the_first_configuration_of_a_logger_is_kept(self):
        cases = [
            ("debug, then warning", "root.setLevel(logging.DEBUG)", "logging.WARNING", [10, 30, 40], [10, 30, 40]),
            ("warning, then debug", "root.setLevel(logging.WARNING)", "logging.DEBUG", [30, 40], [30, 40]),
            ("error only, then debug", "root.setLevel(logging.ERROR)", "logging.DEBUG", [40], [40]),
            ("unconfigured, then debug", "pass", "logging.DEBUG", [30, 40], [30, 40]),
        ]
        for name, before, after, first, second in cases:
            with self.subTest(name):
                out = run(before, f"""
                    step('first', sarn.find_afes)
                    root.setLevel({after})
                    step('second', sarn.find_afes)
                """)
                self.assertEqual(levels(out["first"]), first)
                self.assertEqual(levels(out["second"]), second)

    def test_a_logger_first_used_later_sees_the_configuration_of_then(self):
        library = os.environ.get("SARN_TEST_FAKE_KERNEL")
        if not library:
            self.skipTest("the fake kernel's path is not known")
        preload = ":".join(p for p in (os.environ.get("SARN_TEST_ASAN"), library) if p)
        crc_bad = support.image(1, "SBCCDR1", [3, 1], crc=0x12345678).hex()
        out = run("root.setLevel(logging.WARNING)", f"""
            import support
            kernel = support.FakeKernel()
            kernel.add_eeprom(bytes.fromhex('{crc_bad}'))
            step('find', sarn.find_afes)
            root.setLevel(logging.DEBUG)
            iic = sarn.find_afes()[0].iic
            def read():
                try:
                    iic.read_eeprom_variables()
                except OSError:
                    pass
            step('read', read)
        """, env=dict(os.environ, LD_PRELOAD=preload))
        self.assertEqual(levels([r for r in out["find"] if r[0] == "sarn.base"]), [30, 40])
        self.assertEqual([r[:3] for r in out["read"] if r[0] == "sarn.eeprom"],
                         [["sarn.eeprom", 10, "CRC expected: 78563412 - calculated: "
                           + support.image(1, "SBCCDR1", [3, 1])[68:72][::-1].hex()]])
        self.assertNotIn(10, levels([r for r in out["read"] if r[0] == "sarn.base"]))

    def test_a_failing_handler_is_reported_as_unraisable_and_the_call_goes_on(self):
        out = run("""
            root.setLevel(logging.DEBUG)
            class Failing(logging.Handler):
                def emit(self, record):
                    raise ValueError("handler failed on " + record.getMessage())
            root.addHandler(Failing())
            unraisable = []
            sys.unraisablehook = lambda u: unraisable.append(
                [type(u.exc_value).__name__, str(u.exc_value), type(u.object).__name__])
        """, """
            def find():
                boards = sarn.find_afes()
                out['boards'] = [str(b) for b in boards]
                out['pending'] = repr(sys.exc_info()[1])
            step('find', find)
            out['unraisable'] = unraisable
        """)
        self.assertEqual(out["boards"], ["VX7311 - PCI: 03:00 - Subdevs: [i2c-3]"])
        self.assertEqual(out["pending"], "None")
        self.assertIn(["ValueError", "handler failed on Found no video device", "Logger"], out["unraisable"])
        # One report per record the handler refused, and the records before it were delivered.
        self.assertEqual(len(out["unraisable"]), len(out["find"]))


if __name__ == "__main__":
    unittest.main()
