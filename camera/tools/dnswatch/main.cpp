// dnswatch: no command line; runs until it is killed.
#include <cambase/base.h>
#include <wanwatch/wanwatch.h>

int main()
{
    cam_openlog("dnswatch");
    WatchOps ops = watch_real_ops("[dnswatch]");
    DnsWatch w;
    dnswatch_init(&w);
    watch_sleep(WW_FIRST_WAIT_S);
    dnswatch_start(&w, &ops);
    for (;;) {
        dnswatch_pass(&w, &ops);
        watch_sleep(DW_PERIOD_S);
    }
}
