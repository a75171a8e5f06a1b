// i2cpeek's program, its entry renamed so that a fuzz target can call it.
#define main i2cpeek_main
#include "i2cpeek.cpp" // NOLINT(bugprone-suspicious-include): the program as it is
