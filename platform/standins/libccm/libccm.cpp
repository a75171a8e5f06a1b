// libccm stand-in: each CameraSendMsg becomes one line of the request log,
// "CameraSendMsg 47 0 50 0 0 0 0", so tests see what a client asked for.
#include <libccm/libccm.h>

#include <cstdio>
#include <string>

#include <cambase/base.h>

extern "C" int CameraSendMsg(int command, int arg1, int arg2, int arg3, int arg4, int arg5,
                             int arg6)
{
    std::string path = cam_path("/sim/libccm.log");
    FILE *f = fopen(path.c_str(), "a");
    if (!f)
        return -1;
    fprintf(f, "CameraSendMsg %d %d %d %d %d %d %d\n", command, arg1, arg2, arg3, arg4, arg5, arg6);
    fclose(f);
    return 0;
}
