"""The module shell: registration, types, documentation, signatures and the self check."""

import sys
import unittest

import sarn

from support import run_python

CLASSES = ["Afe", "Iic", "PciDev", "EepromVariables", "VX731x", "Video", "Xadc"]

EEPROM_VARIABLES_DOC = (
    "Python version of the Eeprom struct, with the variable map swapped for a PyDict, the reason to\n"
    "do this is so that it is possible to alter the variables without having to pull them into a\n"
    "separate variable. (e.g. `eeprom.vars[\"BLACK_LEVEL\"] = 12`)."
)


class Registration(unittest.TestCase):
    def test_all_lists_the_classes_then_the_function_and_each_is_an_attribute(self):
        self.assertEqual(sarn.__all__, CLASSES + ["find_afes"])
        for name in sarn.__all__:
            self.assertTrue(hasattr(sarn, name), name)
        self.assertEqual(sarn.__doc__, "")
        self.assertEqual(sarn.__name__, "sarn")

    def test_classes_are_named_in_builtins(self):
        for name in CLASSES:
            cls = getattr(sarn, name)
            with self.subTest(name):
                self.assertEqual(cls.__name__, name)
                self.assertEqual(cls.__module__, "builtins")
                self.assertEqual(repr(cls), f"<class 'builtins.{name}'>")
                self.assertEqual(cls.__bases__, (object,))

    def test_no_class_has_a_constructor(self):
        for name in CLASSES:
            with self.subTest(name), self.assertRaises(TypeError) as caught:
                getattr(sarn, name)()
            self.assertEqual(str(caught.exception), f"No constructor defined for {name}")
        with self.assertRaises(TypeError):
            sarn.PciDev(1, 2)

    def test_class_documentation(self):
        docs = {
            "Afe": "", "Iic": "", "PciDev": "", "VX731x": "",
            "EepromVariables": EEPROM_VARIABLES_DOC,
            "Xadc": "XADC device for the FPGA, used to get the FPGA temperature",
        }
        for name, doc in docs.items():
            with self.subTest(name):
                self.assertEqual(getattr(sarn, name).__doc__, doc)
        video = sarn.Video.__doc__
        self.assertTrue(video.startswith("Representation for "), video)
        self.assertTrue(video.endswith(" subdevice, which lists all the V4L2 devices."), video)

    def test_a_reimport_gives_the_same_module(self):
        first = sys.modules.pop("sarn")
        try:
            import sarn as again
            self.assertIs(again, first)
        finally:
            sys.modules["sarn"] = first

    def test_a_subinterpreter_cannot_import_it(self):
        code = (
            "import sarn, _testcapi\n"
            "r = _testcapi.run_in_subinterp('import sys\\n"
            "try:\\n import sarn\\nexcept ImportError as e:\\n sys.stdout.write(\"refused: \" + str(e))\\n')\n"
            "print()\nprint('status', r)\n"
        )
        status, out, err = run_python(code)
        self.assertEqual(status, 0, err)
        self.assertIn("refused: sarn can only be imported in the first interpreter of a process", out)
        self.assertIn("status 0", out)


class Signatures(unittest.TestCase):
    def test_find_afes(self):
        self.assertEqual(sarn.find_afes.__text_signature__, "()")
        self.assertEqual(sarn.find_afes.__doc__, "Find connected VX731x AFEs, and probe for some of the subdevices.")
        self.assertEqual(sarn.find_afes.__module__, "sarn")
        with self.assertRaises(TypeError) as caught:
            sarn.find_afes(1)
        self.assertIn("find_afes() takes no arguments", str(caught.exception))

    def test_methods(self):
        table = [
            (sarn.Iic.read_temp, "($self)", None),
            (sarn.Iic.read_eeprom_variables, "($self)", None),
            (sarn.Iic.write_eeprom_variables, "($self, eeprom)", None),
            (sarn.VX731x.find_subdevs, "($self)",
             "Look for subdevices, and populate the ones that can be interacted with."),
            (sarn.VX731x.get_temps, "($self)",
             "Read the temperatures from all available subdevices that has a temperature sensor"),
            (sarn.VX731x.path, "($self)", "Get the `/sys` path of the device"),
        ]
        for method, signature, doc in table:
            with self.subTest(method.__name__):
                self.assertEqual(method.__text_signature__, signature)
                self.assertEqual(method.__doc__, doc)

    def test_getter_documentation(self):
        docs = {
            (sarn.Iic, "path"): "Get the `/sys` path of the device",
            (sarn.Video, "path"): "Get the `/sys` path of the device",
            (sarn.Iic, "i2c_name"): "",
            (sarn.PciDev, "bus"): "",
            (sarn.PciDev, "path"): "",
            (sarn.VX731x, "pci"): "",
            (sarn.Video, "video_subdevs"): "",
            (sarn.EepromVariables, "vars"): "",
        }
        for (cls, name), doc in docs.items():
            with self.subTest(f"{cls.__name__}.{name}"):
                self.assertEqual(cls.__dict__[name].__doc__, doc)


class SelfCheck(unittest.TestCase):
    def test_a_method_called_through_its_class_checks_self(self):
        cases = [
            (sarn.Iic.read_temp, 5, "'int' object cannot be converted to 'Iic'"),
            (sarn.Iic.read_eeprom_variables, "x", "'str' object cannot be converted to 'Iic'"),
            (sarn.VX731x.get_temps, sarn.Afe.VX7311, "'Afe' object cannot be converted to 'VX731x'"),
            (sarn.VX731x.find_subdevs, None, "'NoneType' object cannot be converted to 'VX731x'"),
        ]
        for method, wrong, text in cases:
            with self.subTest(text), self.assertRaises(TypeError) as caught:
                method(wrong)
            self.assertEqual(str(caught.exception), text)

    def test_argument_errors_name_the_method(self):
        write = sarn.Iic.write_eeprom_variables
        cases = [
            (lambda: write(5), "Iic.write_eeprom_variables() missing 1 required positional argument: 'eeprom'"),
            (lambda: write(5, 1, eeprom=2), "Iic.write_eeprom_variables() got multiple values for argument 'eeprom'"),
            (lambda: write(5, 1, other=2), "Iic.write_eeprom_variables() got an unexpected keyword argument 'other'"),
            (lambda: write(5, 1, 2), "Iic.write_eeprom_variables() takes 1 positional argument but 2 were given"),
            (lambda: sarn.Iic.read_temp(5, 1), "Iic.read_temp() takes 0 positional arguments but 1 was given"),
        ]
        for call, text in cases:
            with self.subTest(text), self.assertRaises(TypeError) as caught:
                call()
            self.assertEqual(str(caught.exception), text)

    def test_a_wrong_self_is_refused_with_a_valid_argument(self):
        class HasVars:
            vars = {"N_CCD": 1}
        with self.assertRaises(TypeError) as caught:
            sarn.Iic.write_eeprom_variables(5, HasVars())
        self.assertEqual(str(caught.exception), "'int' object cannot be converted to 'Iic'")


class AfeModels(unittest.TestCase):
    def test_forms_of_the_two_models(self):
        for model, number, name in [(sarn.Afe.VX7311, 0, "VX7311"), (sarn.Afe.VX7310, 1, "VX7310")]:
            with self.subTest(name):
                self.assertEqual(int(model), number)
                self.assertEqual(str(model), name)
                self.assertEqual(repr(model), "Afe." + name)
                self.assertIs(type(model), sarn.Afe)

    def test_class_attributes_are_single_objects_compared_by_identity(self):
        self.assertIs(sarn.Afe.VX7311, sarn.Afe.VX7311)
        self.assertNotEqual(sarn.Afe.VX7311, sarn.Afe.VX7310)
        self.assertEqual(sarn.Afe.VX7311, sarn.Afe.VX7311)

    def test_objects_take_no_new_attributes(self):
        with self.assertRaises(AttributeError):
            sarn.Afe.VX7311.colour = "red"
        self.assertFalse(hasattr(sarn.Afe.VX7311, "__dict__"))


if __name__ == "__main__":
    unittest.main()
