/*
 * Asks getrlimit for the limit; a failed query counts as no limit.
 */
#include "file_size_limit.h"

#include <sys/resource.h>

uint64_t processFileSizeLimit()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return NO_FILE_SIZE_LIMIT;
    return limit.rlim_cur;
}
