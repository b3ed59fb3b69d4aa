# gdb commands for the host board's kernel. Its threads are not OS threads (they all run
# on the one OS thread that drives the simulation), so `info threads` does not show
# them; these commands read the kernel's own records instead.
#
#   source tools/gdb/host_kernel.py
#   raviri-threads          every live thread: name, state, priorities, stack use
#   raviri-bt [NAME]        backtrace of the named thread (every thread without a name);
#                           a live process only, as it loads the thread's saved registers
import struct

import gdb

STACK_FILL = b"\x55"

# The frame the context switch leaves on a suspended thread's stack, from its saved
# stack pointer: the SSE and x87 control words, then these registers, then the return
# address.
SAVED_REGISTERS = ["r15", "r14", "r13", "r12", "rbx", "rbp"]
CONTROL_WORDS = 8
WORD = 8


def kernel():
    # By symbol, not by expression: the frame gdb stopped in may be C code, where C++
    # names do not parse.
    symbol = gdb.lookup_global_symbol("kernel::host::g_kernel")
    if symbol is None:
        raise gdb.GdbError("this program has no host kernel")
    k = symbol.value()
    if int(k) == 0:
        raise gdb.GdbError("no simulation runs (kernel::host::g_kernel is null)")
    return k.dereference()


def threads(k):
    t = k["registry"]["head"]
    while int(t) != 0:
        yield t
        t = t["reg_next"]


def stack_used(stack):
    base = int(stack["base"])
    size = int(stack["size"])
    if base == 0 or size == 0:
        return 0, 0
    memory = bytes(gdb.selected_inferior().read_memory(base, size))
    untouched = (len(memory) - len(memory.lstrip(STACK_FILL))) // 4 * 4
    return size - untouched, size


def state_name(t):
    return str(t["state"]).split("::")[-1]


def on_processor(k, context_address):
    """True for the context whose stack is in use: its registers are the real ones."""
    return int(k["active"]) == context_address


class Threads(gdb.Command):
    """List the host kernel's threads: name, state, base and running priority, stack use."""

    def __init__(self):
        super().__init__("raviri-threads", gdb.COMMAND_DATA)

    def invoke(self, argument, from_tty):
        k = kernel()
        print("  %-17s %-18s %4s %4s %15s" % ("thread", "state", "base", "prio", "stack used"))
        for t in threads(k):
            used, size = stack_used(t["stack"])
            mark = "*" if on_processor(k, int(t)) else " "
            print("%s %-17s %-18s %4d %4d %7d/%-7d" % (mark, t["name"].string(), state_name(t), int(t["base"]),
                                                      int(t["prio"]), used, size))
        used, size = stack_used(k["isr_stack"])
        mark = "*" if on_processor(k, int(k["isr_context"].address)) else " "
        print("%s %-17s %-18s %4s %4s %7d/%-7d" % (mark, "(interrupts)", "running" if mark == "*" else "idle", "", "",
                                                  used, size))


def find_thread(k, name):
    for t in threads(k):
        if t["name"].string() == name:
            return t
    raise gdb.GdbError("no kernel thread named \"%s\"" % name)


def backtrace_of(k, t):
    print("thread \"%s\" (%s):" % (t["name"].string(), state_name(t)))
    if on_processor(k, int(t)):
        gdb.execute("bt")
        return
    sp = int(t["saved_sp"])
    memory = gdb.selected_inferior()
    read = lambda address: struct.unpack("<Q", bytes(memory.read_memory(address, WORD)))[0]
    loaded = {name: read(sp + CONTROL_WORDS + i * WORD) for i, name in enumerate(SAVED_REGISTERS)}
    loaded["pc"] = read(sp + CONTROL_WORDS + len(SAVED_REGISTERS) * WORD)
    loaded["sp"] = sp + CONTROL_WORDS + (len(SAVED_REGISTERS) + 1) * WORD
    gdb.execute("frame 0", to_string=True)
    kept = {name: int(gdb.parse_and_eval("$" + name)) for name in loaded}
    try:
        for name, value in loaded.items():
            gdb.execute("set $%s = %d" % (name, value))
        gdb.execute("bt")
    finally:
        for name, value in kept.items():
            gdb.execute("set $%s = %d" % (name, value))
        gdb.execute("frame 0", to_string=True)


class Backtrace(gdb.Command):
    """Backtrace of a host kernel thread: raviri-bt NAME; every thread without a name."""

    def __init__(self):
        super().__init__("raviri-bt", gdb.COMMAND_STACK)

    def invoke(self, argument, from_tty):
        k = kernel()
        name = argument.strip()
        for t in ([find_thread(k, name)] if name else list(threads(k))):
            backtrace_of(k, t)


Threads()
Backtrace()
