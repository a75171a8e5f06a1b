// logtrim: no command line; runs until it is killed.
#include <cambase/base.h>
#include <logtrim/logtrim.h>

int main()
{
    for (;;) {
        logtrim_pass();
        cam_sleep_ms(LT_PERIOD_S * 1000);
    }
}
