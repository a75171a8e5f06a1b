// procwatch: no command line; runs until it is killed.
#include <cambase/base.h>
#include <procwatch/procwatch.h>

int main()
{
    cam_openlog("procwatch");
    WatchOps ops = watch_real_ops("[procwatch]");
    ProcWatch w;
    procwatch_init(&w);
    watch_sleep(PW_FIRST_WAIT_S);
    for (;;) {
        procwatch_pass(&w, &ops);
        watch_sleep(PW_PERIOD_S);
    }
}
