/*
 * Reads the page size from the auxiliary vector's AT_PAGESZ entry, falling back to 4096 when
 * getauxval yields zero.
 */
#include <sys/auxv.h>

#include "kits/crash/core/BBXHost.h"
#include "kits/crash/core/BBXSDKLog.h"

std::uint64_t BBXHostGetPageSize()
{
    const unsigned long page = ::getauxval(AT_PAGESZ);
    if (page == 0) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] sysctlbyname failed while trying to get hw.pagesize\n");
        return 4096;
    }
    return page;
}
