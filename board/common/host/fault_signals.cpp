#include "board/common/host/fault_signals.h"

#include <signal.h>
#include <ucontext.h>

#include <cstdint>

#include "board/common/fault_record.h"

namespace {

struct FaultKind {
    int signal;
    uint16_t line;
    uint8_t exception;
};

constexpr FaultKind FAULTS[] = {
    {SIGBUS, FAULT_LINE_HARD, EXCEPTION_HARD_FAULT},
    {SIGSEGV, FAULT_LINE_MEMORY, EXCEPTION_MEMORY_FAULT},
    {SIGILL, FAULT_LINE_USAGE, EXCEPTION_USAGE_FAULT},
    {SIGFPE, FAULT_LINE_USAGE, EXCEPTION_USAGE_FAULT},
};

// The host's nearest equivalent of the faulting code's link register.
uint32_t return_address(const void *context)
{
    const ucontext_t *uc = static_cast<const ucontext_t *>(context);
#if defined(__aarch64__)
    return uint32_t(uc->uc_mcontext.regs[30]);
#elif defined(__x86_64__)
    return uint32_t(uc->uc_mcontext.gregs[REG_RIP]);
#else
    (void)uc;
    return 0;
#endif
}

void on_fault(int signal, siginfo_t *info, void *context)
{
    for (const FaultKind &fault : FAULTS) {
        if (fault.signal == signal) {
            save_fault_watchdog(fault.line, fault.exception, uint32_t(uintptr_t(info->si_addr)),
                                return_address(context));
        }
    }
    // The handler was reset to the default on entry: the signal ends the process once it
    // is delivered again after this returns.
    raise(signal);
}

}  // namespace

void install_fault_signal_hook()
{
    struct sigaction action = {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const FaultKind &fault : FAULTS) {
        sigaction(fault.signal, &action, nullptr);
    }
}

uint32_t fault_icsr()
{
    return 0;
}
