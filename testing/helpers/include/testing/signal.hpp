#pragma once
// One signal's disposition for one scope.

#include <signal.h>

namespace test_helpers {

// `handler` may be SIG_IGN or SIG_DFL. A handler is installed without SA_RESTART, so that a
// blocked call it interrupts returns early.
class ScopedSignal {
public:
    ScopedSignal(int signal, void (*handler)(int)) : signal_(signal) {
        struct sigaction action{};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        sigaction(signal_, &action, &previous_);
    }
    ~ScopedSignal() { sigaction(signal_, &previous_, nullptr); }
    ScopedSignal(const ScopedSignal&) = delete;
    ScopedSignal& operator=(const ScopedSignal&) = delete;

private:
    int signal_;
    struct sigaction previous_{};
};

}  // namespace test_helpers
