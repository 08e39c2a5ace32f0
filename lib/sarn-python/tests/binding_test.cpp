// The guard around every entry point, in an embedded interpreter: nothing the module's code
// throws may unwind into CPython, and what it throws must not be catchable as an Exception.

#include "binding.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

using sarn::python::guarded;
using sarn::python::Ref;

namespace {

// One interpreter serves the whole test binary: it starts before the first test and is finalized
// after the last, and Py_InitializeEx(0) installs no signal handlers.
class Interpreter : public ::testing::Environment {
public:
    void SetUp() override { Py_InitializeEx(0); }
    void TearDown() override { Py_FinalizeEx(); }
};

const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// The pending exception's type name, its text and whether it is an Exception; clears it.
struct Raised {
    std::string type;
    std::string text;
    bool is_exception;
    bool is_base_exception;
};

// Taking the pending exception also clears it; with none pending it returns empty strings and both
// flags false.
Raised take_raised() {
    Ref exc(PyErr_GetRaisedException());
    Raised r{};
    if (!exc) return r;
    // __qualname__ gives the bare class name, such as PanicException, without its module.
    Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), "__qualname__"));
    Ref text(PyObject_Str(exc.get()));
    r.type = PyUnicode_AsUTF8(name.get());
    r.text = PyUnicode_AsUTF8(text.get());
    r.is_exception = PyObject_IsInstance(exc.get(), PyExc_Exception) == 1;
    r.is_base_exception = PyObject_IsInstance(exc.get(), PyExc_BaseException) == 1;
    return r;
}

}  // namespace

TEST(Guard, AThrownErrorBecomesTheUnexpectedStopWithItsMessage) {
    struct Case {
        const char* name;
        std::function<void()> thrown;
        std::string text;
    } cases[] = {
        {"standard exception", [] { throw std::out_of_range("index 3 past the end of a list of 1"); },
         "index 3 past the end of a list of 1"},
        {"anything else", [] { throw 42; }, "unexpected stop"},
        {"after an exception was set",
         [] {
             // A ValueError is pending before the throw, and the expected text "stop" shows that
             // it is replaced, not kept.
             PyErr_SetString(PyExc_ValueError, "earlier");
             throw std::logic_error("stop");
         },
         "stop"},
    };
    for (const auto& c : cases) {
        PyObject* result = guarded<PyObject*>(nullptr, [&]() -> PyObject* {
            c.thrown();
            // Never reached; it gives the lambda a return value of the right type.
            return Py_NewRef(Py_None);
        });
        EXPECT_EQ(result, nullptr) << c.name;
        const Raised raised = take_raised();
        EXPECT_EQ(raised.type, "PanicException") << c.name;
        // A std::exception contributes its what(), and anything else thrown gets the fixed text
        // "unexpected stop".
        EXPECT_EQ(raised.text, c.text) << c.name;
        EXPECT_TRUE(raised.is_base_exception) << c.name;
        // It is a BaseException that is not an Exception, like KeyboardInterrupt, so a broad
        // except Exception lets it through.
        EXPECT_FALSE(raised.is_exception) << c.name;
    }
}

TEST(Guard, AReturnPassesThroughUntouched) {
    // -1 is the fallback for a throw; a normal return of 7 comes back as it is, with no exception
    // set.
    EXPECT_EQ(guarded(-1, [] { return 7; }), 7);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST(Guard, PythonCannotCatchTheStopAsAnException) {
    // `except Exception` in a script must not swallow a stop in the module's code.
    Ref globals(PyDict_New());
    // A fresh dict has no builtins, and the script needs str and the exception classes.
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    guarded<PyObject*>(nullptr, []() -> PyObject* { throw std::runtime_error("inner"); });
    // Taking the stop clears it, so the script runs with no exception pending.
    Ref stop(PyErr_GetRaisedException());
    PyDict_SetItemString(globals.get(), "stop", stop.get());
    Ref result(
        PyRun_String("def check():\n"
                     "    try:\n"
                     "        raise stop\n"
                     "    except Exception:\n"
                     "        return 'caught as Exception'\n"
                     "    except BaseException as e:\n"
                     "        return 'stopped: ' + str(e)\n"
                     "outcome = check()\n",
                     Py_file_input, globals.get(), globals.get()));
    // On failure the message shows the script's own exception text.
    ASSERT_TRUE(result) << take_raised().text;
    EXPECT_STREQ(PyUnicode_AsUTF8(PyDict_GetItemString(globals.get(), "outcome")), "stopped: inner");
}
