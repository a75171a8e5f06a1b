// wanwatch: no command line; runs until it is killed.
#include <cambase/base.h>
#include <wanwatch/wanwatch.h>

int main()
{
    cam_openlog("wanwatch");
    WatchOps ops = watch_real_ops("[wanwatch]");
    WanWatch w;
    wanwatch_init(&w);
    watch_sleep(WW_FIRST_WAIT_S);
    wanwatch_start(&w, &ops);
    for (;;) {
        wanwatch_pass(&w, &ops);
        watch_sleep(WW_PERIOD_S);
    }
}
