// The shared object the symbolication tests load: a function only .symtab
// names (static), exported ones and a namespaced one, laid out in this order.
#include <cstdint>

static int __attribute__((noinline, used)) fixtureStatic(int x)
{
    asm volatile("" ::: "memory");
    return x * 3 + 1;
}

extern "C" __attribute__((visibility("default"), noinline)) int fixture_exported(int x)
{
    asm volatile("" ::: "memory");
    return fixtureStatic(x) + 2;
}

namespace fixture {
__attribute__((visibility("default"), noinline)) int namespaced(int x)
{
    asm volatile("" ::: "memory");
    return x - 5;
}
} // namespace fixture
