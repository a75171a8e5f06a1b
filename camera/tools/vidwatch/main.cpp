// vidwatch: no command line; ends when the sensor is not one it watches.
#include <cambase/base.h>
#include <vidwatch/vidwatch.h>

int main()
{
    cam_openlog("vidwatch");
    return vidwatch_main();
}
