// svcprobe's program, its entry renamed so that a fuzz target can call it.
#define main svcprobe_main
#include "svcprobe.cpp" // NOLINT(bugprone-suspicious-include): the program as it is
