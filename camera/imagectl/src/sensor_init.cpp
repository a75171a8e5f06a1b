// Initialisation of the configured sensor from the configuration, run on
// "SENSOR:INIT:SET" inside one command (between the sensor's open and close).
#include <cstdio>

#include "nvram.h"
#include "regvisor.h"

extern "C" void sensor_initialize(const SensorDesc *d)
{
    if (!d) {
        printf("sensor initialize fail: no sensor specified!\n");
        return;
    }
    printf("sensor initialize \n");
    if (d->start)
        d->start();

    /* The sensor is ready when it answers on its bus. */
    int value = 0;
    nvram_set_no_modify_flag(SENSOR_READY_KEY, d->read(0, &value) == -1 ? "Fail" : "OK");
}
