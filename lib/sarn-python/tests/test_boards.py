"""Boards found under a private /sys/bus: discovery, records, text forms, temperatures, errors
and the borrow checks."""

import logging
import os
import pathlib
import shutil
import unittest

import support

# Loggers are looked up once; let the module's debug records through from the start.
logging.getLogger("sarn").setLevel(logging.DEBUG)
logging.getLogger("sarn").propagate = False

import sarn  # noqa: E402


def setUpModule():
    support.private_sys_bus()


class BoardCase(unittest.TestCase):
    def setUp(self):
        self.boards = support.Boards()

    def board(self):
        (board,) = sarn.find_afes()
        return board


class Discovery(BoardCase):

    def test_no_board_gives_an_empty_list(self):
        self.boards.add_pci("0000:00:18.3", "0x1022", "0x15eb")
        self.assertEqual(sarn.find_afes(), [])

    def test_vx7310_boards_come_first_with_their_subdevices_probed(self):
        self.boards.full_board("0000:03:00.0", "0x7311")
        self.boards.add_board("0000:05:00.0", "0x7310")
        self.boards.add_board("0000:06:00.0", "0x7999")
        found = sarn.find_afes()
        self.assertEqual([int(b.device_type) for b in found], [1, 0])
        self.assertEqual([b.pci.bus for b in found], [5, 3])
        self.assertEqual([str(b.device_type) for b in found], ["VX7310", "VX7311"])
        self.assertIsNotNone(found[1].iic)
        self.assertIsNone(found[0].iic)

    def test_each_board_found_is_logged_at_debug_on_sarn_base(self):
        board = self.boards.add_board("0000:03:00.0", "0x7311")
        handler, done = support.capture("sarn.base")
        self.addCleanup(done)
        sarn.find_afes()
        self.assertIn(f'Found device at "{board}"', handler.messages(logging.DEBUG))
        record = handler.records[0]
        self.assertEqual(record.name, "sarn.base")
        self.assertTrue(record.pathname.endswith("base.cpp"), record.pathname)
        self.assertGreater(record.lineno, 0)
        self.assertEqual(record.args, ())

    def test_a_failing_probe_raises_and_returns_no_list(self):
        self.boards.full_board("0000:03:00.0", "0x7311")
        bad = self.boards.add_board("0000:04:00.0", "0x7311")
        node = self.boards.add_node(bad, "broken", "unused")
        # An existing compatible file that cannot be read fails the walk.
        os.remove(os.path.join(node, "of_node", "compatible"))
        os.mkdir(os.path.join(node, "of_node", "compatible"))
        with self.assertRaises(OSError) as caught:
            sarn.find_afes()
        self.assertIs(type(caught.exception), OSError)
        self.assertEqual(str(caught.exception), "Is a directory (os error 21)")
        self.assertIsNone(caught.exception.errno)


class Records(BoardCase):
    def test_pci_record(self):
        link = self.boards.add_board("0000:10:00.0", "0x7311")
        pci = self.board().pci
        self.assertEqual((pci.domain, pci.bus, pci.device, pci.function), (0, 10, 0, 0))
        self.assertEqual(str(pci), "0000:10:00.00")
        self.assertIsInstance(pci.path, pathlib.Path)
        self.assertEqual(pci.path, pathlib.Path(link))
        self.assertTrue(repr(pci).startswith("<builtins.PciDev object at "), repr(pci))

    def test_text_of_a_full_board_and_of_its_video(self):
        board_path = self.boards.full_board("0000:03:00.0", "0x7310")
        board = self.board()
        subdevs = ", ".join(support.listed(os.path.join(board_path, "packer", "video4linux"), "v4l-subdev"))
        self.assertEqual(
            str(board),
            f"VX7311 - PCI: 03:00 - Subdevs: [XADC, i2c-3, Video device: [video0] - Sub devices: [{subdevs}]]")
        self.assertEqual(str(board.video), f"Video device: [video0] - Sub devices: [{subdevs}]")
        self.assertEqual(str(board.device_type), "VX7310")

    def test_text_of_a_board_without_subdevices(self):
        self.boards.add_board("0000:12:07.0", "0x7310")
        self.assertEqual(str(self.board()), "VX7311 - PCI: 12:07 - Subdevs: []")

    def test_subdevice_records(self):
        board_path = self.boards.full_board("0000:03:00.0", "0x7311", bus="i2c-7")
        board = self.board()
        self.assertEqual(board.iic.i2c_name, "i2c-7")
        self.assertEqual(board.iic.path, os.path.join(board_path, "iic"))
        self.assertIsInstance(board.iic.path, str)
        self.assertEqual(board.video.path, os.path.join(board_path, "packer"))
        self.assertEqual(board.video.video_dev, "video0")
        # In the order the directory gives them.
        self.assertEqual(board.video.video_subdevs,
                         support.listed(os.path.join(board_path, "packer", "video4linux"), "v4l-subdev"))
        self.assertEqual(sorted(board.video.video_subdevs), ["v4l-subdev0", "v4l-subdev1"])
        self.assertIsInstance(board.xadc, sarn.Xadc)
        self.assertEqual(board.path(), pathlib.Path(board_path))

    def test_path_texts_replace_bytes_that_are_not_utf8(self):
        board_path = self.boards.add_board()
        os.rename(self.boards.add_iic(board_path).encode(), os.path.join(board_path, "iic").encode() + b"\xff")
        self.assertEqual(self.board().iic.path, os.path.join(board_path, "iic") + "\ufffd")

    def test_video_without_subdevices_and_missing_subdevices(self):
        board_path = self.boards.add_board()
        self.boards.add_packer(board_path, entries=("video2",))
        board = self.board()
        self.assertEqual(board.video.video_subdevs, [])
        self.assertEqual(str(board.video), "Video device: [video2] - Sub devices: []")
        self.assertIsNone(board.xadc)
        self.assertIsNone(board.iic)

    def test_getters_return_new_copies(self):
        self.boards.full_board()
        board = self.board()
        self.assertIsNot(board.pci, board.pci)
        first, second = board.iic, board.iic
        self.assertIsNot(first, second)
        self.assertEqual((first.i2c_name, first.path), (second.i2c_name, second.path))
        self.assertIsNot(board.device_type, sarn.Afe.VX7311)
        self.assertNotEqual(board.device_type, sarn.Afe.VX7311)
        self.assertEqual(int(board.device_type), int(sarn.Afe.VX7311))

    def test_find_subdevs_probes_again_and_earlier_objects_stay_snapshots(self):
        board_path = self.boards.add_board()
        board = self.board()
        self.assertIsNone(board.iic)
        self.boards.add_iic(board_path, bus="i2c-4")
        self.assertIsNone(board.iic)
        self.assertIsNone(board.find_subdevs())
        iic = board.iic
        self.assertEqual(iic.i2c_name, "i2c-4")
        self.assertEqual(str(board), "VX7311 - PCI: 03:00 - Subdevs: [i2c-4]")
        os.rename(os.path.join(board_path, "iic"), os.path.join(board_path, "iic2"))
        board.find_subdevs()
        self.assertEqual(iic.path, os.path.join(board_path, "iic"))
        self.assertEqual(board.iic.path, os.path.join(board_path, "iic2"))

    def test_find_subdevs_failure_is_mapped(self):
        board_path = self.boards.add_board()
        board = self.board()
        # The board went away: its link dangles.
        shutil.rmtree(os.path.join(support.DEVICES, os.path.basename(board_path)))
        with self.assertRaises(FileNotFoundError) as caught:
            board.find_subdevs()
        self.assertEqual(str(caught.exception), "No such file or directory (os error 2)")
        self.assertIsNone(caught.exception.errno)


class Temperatures(BoardCase):
    def test_both_sources(self):
        self.boards.full_board(lm73="41500\n")
        board = self.board()
        temps = board.get_temps()
        self.assertEqual(list(temps), ["LM73", "XADC"])
        self.assertAlmostEqual(temps["LM73"], 41.5, places=5)
        self.assertAlmostEqual(temps["XADC"], 1.0, places=5)
        self.assertAlmostEqual(board.iic.read_temp(), 41.5, places=5)

    def test_missing_sources_are_left_out(self):
        cases = [
            ("no LM73", dict(xadc=True, lm73=None), {"XADC"}, None),
            ("no XADC", dict(xadc=False, lm73="500\n"), {"LM73"}, 0.5),
            ("neither", dict(xadc=False, lm73=None), set(), None),
        ]
        for name, shape, keys, lm73 in cases:
            with self.subTest(name):
                self.boards = support.Boards()
                board_path = self.boards.add_board()
                if shape["xadc"]:
                    self.boards.add_xadc(board_path)
                self.boards.add_iic(board_path, lm73=shape["lm73"])
                board = self.board()
                self.assertEqual(set(board.get_temps()), keys)
                self.assertEqual(board.iic.read_temp(), lm73)

    def test_a_failed_source_is_logged_and_left_out(self):
        board_path = self.boards.add_board()
        self.boards.add_xadc(board_path, raw="hot")
        self.boards.add_iic(board_path, lm73="41000\n")
        handler, done = support.capture("sarn.base")
        self.addCleanup(done)
        temps = self.board().get_temps()
        self.assertEqual(list(temps), ["LM73"])
        self.assertIn('Io(Custom { kind: Other, error: "Failed to parse value" })', handler.messages(logging.WARNING))

    def test_read_temp_errors(self):
        board_path = self.boards.add_board()
        self.boards.add_iic(board_path, lm73="warm\n")
        board = self.board()
        with self.assertRaises(OSError) as caught:
            board.iic.read_temp()
        self.assertIs(type(caught.exception), OSError)
        self.assertEqual(str(caught.exception), "Failed to parse temperature")
        hwmon = os.path.join(board_path, "iic", "i2c-3", "3-0049", "hwmon", "hwmon3")
        os.remove(os.path.join(hwmon, "temp1_input"))
        with self.assertRaises(FileNotFoundError) as caught:
            board.iic.read_temp()
        self.assertEqual(str(caught.exception), "No such file or directory (os error 2)")


class Borrowing(BoardCase):
    """A logging handler runs Python code in the middle of a call on the same object."""

    def setUp(self):
        super().setUp()
        self.boards.full_board()
        self.vx = self.board()
        self.seen = []
        outer = self

        class Reenter(logging.Handler):
            action = None

            def emit(self, record):
                if self.action is None:
                    return
                action, self.action = self.action, None
                try:
                    action()
                    outer.seen.append("no error")
                except RuntimeError as e:
                    outer.seen.append(str(e))

        self.handler = Reenter()
        logger = logging.getLogger("sarn.base")
        logger.addHandler(self.handler)
        self.addCleanup(logger.removeHandler, self.handler)

    def test_a_shared_borrow_while_find_subdevs_holds_the_board(self):
        self.handler.action = lambda: self.vx.get_temps()
        self.vx.find_subdevs()
        self.assertEqual(self.seen, ["Already mutably borrowed"])

    def test_an_exclusive_borrow_while_get_temps_holds_the_board(self):
        self.handler.action = lambda: self.vx.find_subdevs()
        self.vx.get_temps()
        self.assertEqual(self.seen, ["Already borrowed"])

    def test_shared_borrows_go_together_and_are_released(self):
        self.handler.action = lambda: str(self.vx)
        self.vx.get_temps()
        self.assertEqual(self.seen, ["no error"])
        self.assertIsNone(self.vx.find_subdevs())

    def test_reading_a_wrong_object_through_the_class(self):
        with self.assertRaises(TypeError) as caught:
            sarn.Iic.read_temp(self.vx.pci)
        self.assertEqual(str(caught.exception), "'PciDev' object cannot be converted to 'Iic'")


if __name__ == "__main__":
    unittest.main()
