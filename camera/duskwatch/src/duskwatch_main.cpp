// duskwatch: "duskwatch [options] ICR|IMGCTRL|WHITELED|IRLED|AutoIris|AdjustIris".
#include <cstdio>
#include <unistd.h>

#include <cambase/base.h>
#include <camutil/camutil.h>
#include <duskwatch/duskwatch.h>
#include <nvram/nvram.h>

// Reads the sensor name from nvram and installs the stop-signal handlers, then parses the command
// line and exits 1 after usage if that fails. Next it replaces any earlier duskwatch for the same
// target and dispatches to iris calibration, automatic iris, automatic day/night, or a single
// on/off. It exits 1 after a signal and 0 otherwise, removing its pid file either way.
int main(int argc, char **argv)
{
    std_fds_open();
    setvbuf(stdout, nullptr, _IOLBF, 0); /* progress lines reach a log file as they happen */

    char sensor[DW_SENSOR_NAME_MAX + 1];
    nvram_get_with_buffer(sensor, sizeof sensor, "", "Properties.ImageSource.Sensor");
    duskwatch_install_signals();

    DuskwatchArgs args;
    if (duskwatch_parse_args(argc, argv, &args) < 0) {
        if (args.error[0])
            fprintf(stderr, "duskwatch: %s\n", args.error);
        duskwatch_usage(stdout, argv[0]);
        return 1;
    }
    // Runs before any device work, so an older process for this target is killed before this one
    // starts driving it.
    check_old_process(args.target);
    printf("sensor : %s %d\n", sensor, args.target);
    if (args.target == LT_ADJUSTIRIS)
        iris_adjust_run(sensor);
    else if (args.target == LT_AUTOIRIS)
        iris_run(args.mode, sensor);
    else if (args.mode == LM_AUTO)
        daynight_run(&args, sensor);
    else
        daynight_apply(args.target, args.mode == LM_ON);

    // After a signal the exit_process line is skipped and the status is 1.
    if (duskwatch_signalled()) {
        duskwatch_remove_pid_file(args.target);
        return 1;
    }
    printf("exit_process %d\n", args.target);
    duskwatch_remove_pid_file(args.target);
    return 0;
}
