// linkwatch: no command line; runs until it is killed.
#include <linkwatch/linkwatch.h>

int main()
{
    WatchOps ops = watch_real_ops("[linkwatch]");
    watch_sleep(LW_FIRST_WAIT_S);
    for (;;) {
        linkwatch_pass(&ops);
        watch_sleep(LW_PERIOD_S);
    }
}
