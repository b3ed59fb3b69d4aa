// The C library's system calls. Nothing in the firmware prints or opens files through
// the C library (all formatted output has its own engine), so they only satisfy the link.
#include <sys/stat.h>

extern "C" {

int _read(int, char *, int)
{
    return -1;
}

int _write(int, const char *, int)
{
    return -1;
}

int _lseek(int, int, int)
{
    return 0;
}

int _close(int)
{
    return 0;
}

int _fstat(int, struct stat *)
{
    return -1;
}

int _isatty(int)
{
    return 1;
}

int _getpid()
{
    return 0;
}

int _kill(int, int)
{
    return -1;
}

[[noreturn]] void _exit(int)
{
    for (;;) {
    }
}

void _fini() {}

}

// Static objects live until the next reset, so their destructors are never registered
// and need no table.
extern "C" {

void *__dso_handle = nullptr;

int __aeabi_atexit(void *, void (*)(void *), void *)
{
    return 0;
}

}
