/*
 * HZ ticks a second, so one jiffy is one millisecond.
 */
#ifndef KSHIM_LINUX_PARAM_H
#define KSHIM_LINUX_PARAM_H

#define HZ 1000

#endif
