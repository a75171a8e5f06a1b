/* The ALSA card as its drivers see it. */
#ifndef KSHIM_SOUND_CORE_H
#define KSHIM_SOUND_CORE_H

#include "../linux/types.h"

struct snd_card {
    int number; /* /proc/asound/card<number> */
    char id[16];
    void *private_data;
};
typedef struct snd_card snd_card_t;

#ifdef __cplusplus
extern "C" {
#endif

int snd_card_register(struct snd_card *card);

#ifdef __cplusplus
}
#endif

#endif
