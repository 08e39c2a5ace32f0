#include "log_forward.hpp"

#include "binding.hpp"
#include "common/log.hpp"

#include <array>
#include <map>
#include <memory>
#include <string>

namespace sarn::python {

namespace {

using common::log::Level;

// logging's numbers for error, warn, info and debug.
constexpr std::array<int, 4> kPythonLevels = {40, 30, 20, 10};

// A logger and which of the four levels it had enabled when it was first used.
struct CachedLogger {
    PyObject* logger;
    std::array<bool, 4> enabled;
};

std::string logger_name(std::string_view target) {
    std::string name;
    for (size_t i = 0; i < target.size(); ++i) {
        if (target.compare(i, 2, "::") == 0) {
            name += '.';
            ++i;
        } else {
            name += target[i];
        }
    }
    return name;
}

class PythonLogSink final : public common::log::Sink {
public:
    void write(const common::log::Record& record) override {
        const int level = static_cast<int>(record.level);
        if (level < 1 || level > 4) return;
        PyGILState_STATE gil = PyGILState_Ensure();
        // The library may log while the call it serves already has an exception set.
        PyObject* pending = PyErr_GetRaisedException();
        forward(record, static_cast<size_t>(level - 1));
        PyErr_SetRaisedException(pending);
        PyGILState_Release(gil);
    }

private:
    void forward(const common::log::Record& record, size_t index) {
        const std::string name = logger_name(record.target);
        const CachedLogger* cached = lookup(name);
        if (!cached) return;
        if (!cached->enabled[index]) return;
        Ref made(PyObject_CallMethod(cached->logger, "makeRecord", "siNINNO", name.c_str(), kPythonLevels[index],
                                     text(record.file ? record.file : ""), record.line, text(record.message),
                                     PyTuple_New(0), Py_None));
        if (!made) return report(cached->logger);
        Ref handled(PyObject_CallMethod(cached->logger, "handle", "O", made.get()));
        if (!handled) report(cached->logger);
    }

    // A failure of Python code run on behalf of a record cannot be handed to the library's
    // caller; it is reported as unraisable and cleared.
    static void report(PyObject* logger) { PyErr_WriteUnraisable(logger); }

    const CachedLogger* lookup(const std::string& name) {
        if (auto it = loggers_.find(name); it != loggers_.end()) return &it->second;
        Ref logging(PyImport_ImportModule("logging"));
        if (!logging) return report(Py_None), nullptr;
        Ref logger(PyObject_CallMethod(logging.get(), "getLogger", "s", name.c_str()));
        if (!logger) return report(Py_None), nullptr;
        CachedLogger entry{nullptr, {}};
        for (size_t i = 0; i < kPythonLevels.size(); ++i) {
            Ref on(PyObject_CallMethod(logger.get(), "isEnabledFor", "i", kPythonLevels[i]));
            const int truth = on ? PyObject_IsTrue(on.get()) : -1;
            if (truth < 0) return report(logger.get()), nullptr;
            entry.enabled[i] = truth == 1;
        }
        // Kept for the life of the process, like the types.
        entry.logger = logger.release();
        return &loggers_.emplace(name, entry).first->second;
    }

    std::map<std::string, CachedLogger> loggers_;
};

}  // namespace

void install_log_forwarder() {
    common::log::set_sink(std::make_shared<PythonLogSink>());
    common::log::set_max_level(Level::Debug);
}

}  // namespace sarn::python
