/* A library the crash child loads with dlopen after start-up and faults in. */
#include <stddef.h>

__attribute__((noinline, no_sanitize("undefined"))) void crash_library_fault(void)
{
    *(volatile int*)NULL = 7;
    __asm__ volatile("" ::: "memory");
}
