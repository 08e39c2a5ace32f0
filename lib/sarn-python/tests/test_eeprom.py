"""The sensor EEPROM through Iic: reading, the error mapping, and the writer over the i2c fake."""

import errno
import logging
import time
import types
import unittest

import support
from support import V1_EXTRA, image

logging.getLogger("sarn").setLevel(logging.DEBUG)
logging.getLogger("sarn").propagate = False

import sarn  # noqa: E402

I2C_SMBUS_BYTE_DATA = 2
I2C_SMBUS_I2C_BLOCK_DATA = 8
CMOSIS_WORDS = [2, 1, 0xFFFFFFC3, 50, 109, 1000, 300]
UUID = bytes(range(0x10, 0x20))


def setUpModule():
    support.private_sys_bus()


class EepromCase(unittest.TestCase):
    bus = "i2c-3"

    def setUp(self):
        self.kernel = support.FakeKernel()
        self.addCleanup(self.kernel.close)
        boards = support.Boards()
        boards.full_board(bus=self.bus)
        (board,) = sarn.find_afes()
        self.iic = board.iic
        self.log, done = support.capture("sarn.eeprom")
        self.addCleanup(done)

    def load(self, content, **chip):
        self.original = content
        self.kernel.add_eeprom(content, path="/dev/" + self.bus, **chip)

    def assert_untouched(self):
        self.assertEqual(self.kernel.smbus_writes(), [])
        self.assertEqual(self.kernel.eeprom(), self.original)


class Reading(EepromCase):
    def test_decoded_variables(self):
        cases = [
            ("layout 1", image(1, "SBCCDR1", [3, 1, 7, 7, 7, 7, 7, 7], V1_EXTRA), {"BAYER": 1, "N_CCD": 3}),
            ("layout 0", image(0, "SBCCDR1", [3, 1], V1_EXTRA), {"BAYER": 1, "N_CCD": 3}),
            ("negative word", image(1, "SBCMOSISR1", CMOSIS_WORDS),
             {"ADC_GAIN": 50, "BAYER": 1, "OFFSET": -61, "TEMP_OFFSET": 1000, "TEMP_SLOPEK": 300, "VERSION": 2,
              "VRAMP": 109}),
            ("layout 2", image(2, "SBROICR1", [2, 1], UUID), {"CHIP_TYPE": 1, "VERSION": 2}),
            ("no variables", image(1, "SBMERVIKR1", [5, 6]), {}),
        ]
        for name, content, expected in cases:
            with self.subTest(name):
                self.kernel.close()
                self.load(content)
                eeprom = self.iic.read_eeprom_variables()
                self.assertIs(type(eeprom), sarn.EepromVariables)
                self.assertIs(type(eeprom.vars), dict)
                self.assertEqual(eeprom.vars, expected)
                # Inserted in ascending byte order of the names.
                self.assertEqual(list(eeprom.vars), sorted(expected))

    def test_failures_map_to_exceptions(self):
        bad_magic = bytearray(image(1, "SBCCDR1"))
        bad_magic[0:4] = bytes([0x12, 0x34, 0x0A, 0xFF])
        bad_crc = bytearray(image(1, "SBCCDR1", [3, 1]))
        bad_crc[40] ^= 1
        cases = [
            ("erased", b"\xff" * 72, OSError, "EEPROM is not initialized"),
            ("bad CRC", bytes(bad_crc), OSError, "Checksum mismatch"),
            ("unknown product", image(1, "SBCCDR1 "), ValueError, "Error parsing EEPROM"),
            ("layout 3", image(3, "SBCCDR1"), ValueError, "Error parsing EEPROM"),
            ("foreign magic", bytes(bad_magic), OSError,
             "Other EEPROM error: EEPROM: Unexpected magic header: [12, 34, 0a, ff]"),
        ]
        for name, content, kind, text in cases:
            with self.subTest(name):
                self.kernel.close()
                self.load(content)
                with self.assertRaises(Exception) as caught:
                    self.iic.read_eeprom_variables()
                self.assertIs(type(caught.exception), kind)
                self.assertEqual(str(caught.exception), text)

    def test_the_crc_mismatch_is_logged_at_debug(self):
        content = bytearray(image(1, "SBCCDR1", [3, 1]))
        content[68:72] = bytes.fromhex("12345678")
        self.load(bytes(content))
        with self.assertRaises(OSError):
            self.iic.read_eeprom_variables()
        calculated = image(1, "SBCCDR1", [3, 1])[68:72][::-1].hex()
        self.assertEqual(self.log.messages(logging.DEBUG), [f"CRC expected: 78563412 - calculated: {calculated}"])

    def test_a_failed_block_read(self):
        self.load(image(1, "SBCCDR1", [3, 1]))
        self.kernel.inject("/dev/i2c-3", "I2C_SMBUS", 2, errno.EIO)
        with self.assertRaises(OSError) as caught:
            self.iic.read_eeprom_variables()
        self.assertIs(type(caught.exception), OSError)
        self.assertEqual(str(caught.exception), "I2C device layer failed with a C library error")
        self.assertEqual(self.log.messages(logging.ERROR), ["Failed to read i2c block (from 32) - Errno(EIO)"])


class MissingNode(EepromCase):
    bus = "i2c-97"

    def test_a_missing_bus_node_is_file_not_found(self):
        for call in (self.iic.read_eeprom_variables,
                     lambda: self.iic.write_eeprom_variables(types.SimpleNamespace(vars={}))):
            with self.subTest(call), self.assertRaises(FileNotFoundError) as caught:
                call()
            self.assertEqual(str(caught.exception), "No such file or directory (os error 2)")
            self.assertIsNone(caught.exception.errno)
        self.assertEqual(self.log.messages(logging.ERROR)[0],
                         'Failed to open I2C /dev/i2c-97 - Io(Os { code: 2, kind: NotFound, '
                         'message: "No such file or directory" })')


class EepromVariablesObject(EepromCase):
    def setUp(self):
        super().setUp()
        self.load(image(1, "SBCCDR1", [3, 1], V1_EXTRA))
        self.eeprom = self.iic.read_eeprom_variables()

    def test_vars_is_the_held_dict_and_edits_stay_off_the_board(self):
        held = self.eeprom.vars
        self.assertIs(self.eeprom.vars, held)
        held["BAYER"] = 9
        self.assertEqual(self.eeprom.vars["BAYER"], 9)
        self.assert_untouched()

    def test_vars_accepts_a_dict_or_a_dict_subclass(self):
        class Ordered(dict):
            pass
        for value in ({"N_CCD": 1}, Ordered(BAYER=2)):
            self.eeprom.vars = value
            self.assertIs(self.eeprom.vars, value)

    def test_refused_assignments_keep_the_old_dict(self):
        held = self.eeprom.vars
        with self.assertRaises(TypeError) as caught:
            self.eeprom.vars = [("N_CCD", 1)]
        self.assertEqual(str(caught.exception), "argument 'vars': 'list' object cannot be converted to 'PyDict'")
        with self.assertRaises(AttributeError) as caught:
            del self.eeprom.vars
        self.assertEqual(str(caught.exception), "can't delete attribute")
        with self.assertRaises(AttributeError):
            self.eeprom.product = "SBCCDR1"
        self.assertIs(self.eeprom.vars, held)


class Writing(EepromCase):
    def write_back(self, content, vars=None, **chip):
        """Loads `content`, reads it, optionally replaces the variables, writes it back."""
        self.load(content, **chip)
        eeprom = self.iic.read_eeprom_variables()
        if vars is not None:
            eeprom.vars = vars
        self.kernel.lib.fk_clear_log()
        self.assertIsNone(self.iic.write_eeprom_variables(eeprom))
        return self.kernel.eeprom()

    def test_golden_images(self):
        cases = [
            ("unchanged layout 1", image(1, "SBCCDR1", [3, 1], V1_EXTRA), None,
             image(1, "SBCCDR1", [3, 1], V1_EXTRA)),
            ("unchanged layout 2", image(2, "SBROICR1", [2, 1], UUID), None, image(2, "SBROICR1", [2, 1], UUID)),
            ("layout 0 comes back as layout 1", image(0, "SBCCDR1", [3, 1], V1_EXTRA), None,
             image(1, "SBCCDR1", [3, 1], V1_EXTRA)),
            ("words beyond the row become zero", image(1, "SBCCDR1", [3, 1, 5, 5, 5, 5, 5, 5], V1_EXTRA), None,
             image(1, "SBCCDR1", [3, 1], V1_EXTRA)),
            ("variables in any order, -61 as FF FF FF C3", image(1, "SBCCDR1", [3, 1], V1_EXTRA),
             {"BAYER": 7, "N_CCD": -61}, image(1, "SBCCDR1", [0xFFFFFFC3, 7], V1_EXTRA)),
            ("an empty variable map writes eight zero words", image(1, "SBMERVIKR1", [4, 4, 4], V1_EXTRA), {},
             image(1, "SBMERVIKR1", [], V1_EXTRA)),
            ("a later key with the same text wins", image(1, "SBCCDR1", [3, 1]),
             {"N_CCD": 1, "BAYER": 2, Name("BAYER"): 4}, image(1, "SBCCDR1", [1, 4])),
        ]
        for name, content, vars, expected in cases:
            with self.subTest(name):
                self.kernel.close()
                written = self.write_back(content, vars)
                self.assertEqual(written.hex(), expected.hex())

    def test_five_block_writes_each_followed_by_its_poll(self):
        self.write_back(image(1, "SBCCDR1", [3, 1], V1_EXTRA))
        transfers = [(c["read"], c["command"], c["size"], c.get("length")) for c in self.kernel.calls()
                     if c["op"] == "I2C_SMBUS"]
        # The writer reads and checks the image first.
        expected = [(True, 0, I2C_SMBUS_I2C_BLOCK_DATA, 32), (True, 32, I2C_SMBUS_I2C_BLOCK_DATA, 32),
                    (True, 64, I2C_SMBUS_I2C_BLOCK_DATA, 8)]
        for offset, length in [(0, 16), (16, 16), (32, 16), (48, 16), (64, 8)]:
            expected.append((False, offset, I2C_SMBUS_I2C_BLOCK_DATA, length))
            expected.append((True, offset + length, I2C_SMBUS_BYTE_DATA, None))
        self.assertEqual(transfers, expected)

    def test_any_object_with_a_vars_dict_will_do(self):
        self.load(image(1, "SBCCDR1", [3, 1], V1_EXTRA))
        self.iic.write_eeprom_variables(eeprom=types.SimpleNamespace(vars={"N_CCD": 8, "BAYER": 0}))
        self.assertEqual(self.iic.read_eeprom_variables().vars, {"BAYER": 0, "N_CCD": 8})

    def test_refusals_leave_the_eeprom_untouched(self):
        def ns(vars):
            return types.SimpleNamespace(vars=vars)
        cases = [
            ("a name too many", ns({"N_CCD": 1, "BAYER": 2, "GAIN": 3}), ValueError, "Error parsing EEPROM",
             "Number of variables does not match 3, expected 2"),
            ("a misspelt name", ns({"N_CCD": 1, "BAYR": 2}), ValueError, "Error parsing EEPROM",
             "Could not find variable BAYER"),
            ("a name removed", ns({"N_CCD": 1}), ValueError, "Error parsing EEPROM",
             "Number of variables does not match 1, expected 2"),
            ("a value past 32 bits", ns({"N_CCD": 2147483648, "BAYER": 0}), OverflowError,
             "out of range integral type conversion attempted", None),
            ("a value past 64 bits", ns({"N_CCD": 2 ** 64, "BAYER": 0}), OverflowError, None, None),
            ("a text value", ns({"N_CCD": "3", "BAYER": 0}), TypeError, None, None),
            ("a float value", ns({"N_CCD": 3.0, "BAYER": 0}), TypeError, None, None),
            ("a key without a text", ns({Name(None): 1, "BAYER": 0}), TypeError, None, None),
            ("no vars attribute", types.SimpleNamespace(), AttributeError, None, None),
            ("vars not a dict", ns([("N_CCD", 1)]), TypeError,
             "argument 'eeprom': failed to extract field PyEeprom.vars", None),
        ]
        for name, argument, kind, text, logged in cases:
            with self.subTest(name):
                self.kernel.close()
                self.load(image(1, "SBCCDR1", [3, 1], V1_EXTRA))
                self.log.records.clear()
                with self.assertRaises(Exception) as caught:
                    self.iic.write_eeprom_variables(argument)
                self.assertIs(type(caught.exception), kind)
                if text is not None:
                    self.assertEqual(str(caught.exception), text)
                if logged is not None:
                    self.assertEqual(self.log.messages(logging.ERROR), [logged])
                self.assert_untouched()

    def test_a_non_dict_vars_carries_the_conversion_error_as_cause(self):
        self.load(image(1, "SBCCDR1", [3, 1]))
        with self.assertRaises(TypeError) as caught:
            self.iic.write_eeprom_variables(types.SimpleNamespace(vars=(1, 2)))
        cause = caught.exception.__cause__
        self.assertIs(type(cause), TypeError)
        self.assertEqual(str(cause), "'tuple' object cannot be converted to 'PyDict'")
        self.assert_untouched()

    def test_an_unreadable_eeprom_is_not_written(self):
        cases = [
            ("erased", b"\xff" * 72, OSError, "EEPROM is not initialized"),
            ("unknown product", image(1, "SBCCDR2", [3, 1]), ValueError, "Error parsing EEPROM"),
        ]
        for name, content, kind, text in cases:
            with self.subTest(name):
                self.kernel.close()
                self.load(content)
                with self.assertRaises(Exception) as caught:
                    self.iic.write_eeprom_variables(types.SimpleNamespace(vars={"N_CCD": 1, "BAYER": 2}))
                self.assertIs(type(caught.exception), kind)
                self.assertEqual(str(caught.exception), text)
                self.assert_untouched()

    def test_a_date_that_no_longer_fits_its_field_is_refused(self):
        # Nine invalid bytes read back as nine U+FFFD, 27 bytes of text.
        self.load(image(1, "SBCCDR1", [3, 1], bytes.fromhex("001122334455") + b"\xff" * 9))
        eeprom = self.iic.read_eeprom_variables()
        with self.assertRaises(OSError) as caught:
            self.iic.write_eeprom_variables(eeprom)
        self.assertIs(type(caught.exception), OSError)
        self.assertEqual(str(caught.exception), "Other EEPROM error: date does not fit its 9-byte field")
        self.assertEqual(len(self.log.messages(logging.ERROR)), 1)
        self.assert_untouched()

    def test_a_failed_third_block_leaves_a_half_written_image(self):
        old = image(0, "SBCMOSISR1", CMOSIS_WORDS, V1_EXTRA)
        self.load(old)
        eeprom = self.iic.read_eeprom_variables()
        eeprom.vars["VERSION"] = 3
        # The writer reads again (three transfers), then write, poll, write, poll: the eighth
        # transfer is the third write.
        self.kernel.inject("/dev/i2c-3", "I2C_SMBUS", 8, errno.EIO)
        with self.assertRaises(OSError) as caught:
            self.iic.write_eeprom_variables(eeprom)
        self.assertIs(type(caught.exception), OSError)
        self.assertEqual(str(caught.exception), "I2C device layer failed with a C library error")
        self.assertEqual(self.log.messages(logging.ERROR), ["Failed to write byte (32) - Errno(EIO)"])
        new = image(1, "SBCMOSISR1", [3] + CMOSIS_WORDS[1:], V1_EXTRA)
        self.assertEqual(self.kernel.eeprom(), new[:32] + old[32:])
        with self.assertRaises(OSError) as caught:
            self.iic.read_eeprom_variables()
        self.assertEqual(str(caught.exception), "Checksum mismatch")

    def test_an_eeprom_that_acknowledges_late_is_waited_for(self):
        written = self.write_back(image(1, "SBCCDR1", [3, 1], V1_EXTRA), {"N_CCD": 4, "BAYER": 1}, busy_polls=3)
        self.assertEqual(written, image(1, "SBCCDR1", [4, 1], V1_EXTRA))
        polls = [c for c in self.kernel.calls() if c["op"] == "I2C_SMBUS" and c["size"] == I2C_SMBUS_BYTE_DATA]
        self.assertEqual([c["command"] for c in polls], [r for r in (16, 32, 48, 64, 72) for _ in range(4)])
        self.assertEqual([c["result"] for c in polls], [-1, -1, -1, 0] * 5)

    def test_an_eeprom_busy_for_over_100_ms_is_polled_for_100_ms_only(self):
        old = image(1, "SBCCDR1", [3, 1], V1_EXTRA)
        self.load(old, busy_ms=1000)
        eeprom = self.iic.read_eeprom_variables()
        eeprom.vars["N_CCD"] = 4
        self.kernel.lib.fk_clear_log()
        start = time.monotonic()
        with self.assertRaises(OSError):
            self.iic.write_eeprom_variables(eeprom)
        elapsed = time.monotonic() - start
        self.assertGreaterEqual(elapsed, 0.1)
        self.assertLess(elapsed, 0.9, "the writer waited for the EEPROM past its limit")
        # The second block was tried once the poll gave up, and refused by the busy chip.
        self.assertEqual(self.log.messages(logging.ERROR), ["Failed to write byte (16) - Errno(ENXIO)"])
        # After the three block reads of the check.
        transfers = [c for c in self.kernel.calls() if c["op"] == "I2C_SMBUS"][3:]
        self.assertEqual((transfers[0]["read"], transfers[0]["command"]), (False, 0))
        self.assertEqual({c["command"] for c in transfers[1:-1]}, {16})
        self.assertTrue(all(c["read"] and c["result"] == -1 for c in transfers[1:-1]))
        self.assertEqual((transfers[-1]["read"], transfers[-1]["command"]), (False, 16))
        self.assertEqual(self.kernel.eeprom()[16:], old[16:])


class Name:
    """A key whose str() is a given text (or fails)."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        if self.text is None:
            raise TypeError("no name")
        return self.text

    def __hash__(self):
        return id(self)


if __name__ == "__main__":
    unittest.main()
