// A cap on the data a process may still take: what it holds now plus a
// margin, so that a hostile picture size shows as a refused allocation
// rather than as a machine out of memory. Shared by rtsp_play's
// --memory-limit and the tests that decode in a child with little to spare.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vidora_rtsp_tools
{

// The process's data segment in kB (VmData), 0 when it cannot be read.
inline long vm_data_kb()
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long kb = 0;
    while (f && fgets(line, sizeof line, f))
        if (!strncmp(line, "VmData:", 7)) /* "VmData:   1234 kB", as the kernel writes it */
            kb = atol(line + 7);
    if (f)
        fclose(f);
    return kb;
}

// RLIMIT_DATA set to what the process holds now and mb megabytes more;
// 0, or -1 with errno.
inline int limit_data_to_now_plus(long mb)
{
    rlimit r;
    r.rlim_cur = r.rlim_max = static_cast<rlim_t>(vm_data_kb() + 1024L * mb) * 1024;
    return setrlimit(RLIMIT_DATA, &r);
}

} // namespace vidora_rtsp_tools
