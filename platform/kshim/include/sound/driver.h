/* Every ALSA driver of this kernel starts by including this header. */
#ifndef KSHIM_SOUND_DRIVER_H
#define KSHIM_SOUND_DRIVER_H

#include "../linux/types.h"

#endif
