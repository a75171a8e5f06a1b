/* The parts of an ALSA PCM stream a codec driver touches. */
#ifndef KSHIM_SOUND_PCM_H
#define KSHIM_SOUND_PCM_H

#include "../linux/types.h"

/* Single-bit masks: a codec ORs the formats it takes into formats and the rates it takes into
   rates. */
#define SNDRV_PCM_FMTBIT_S16_LE (1ULL << 2)
#define SNDRV_PCM_FMTBIT_U16_LE (1ULL << 4)

#define SNDRV_PCM_RATE_8000 (1u << 1)
#define SNDRV_PCM_RATE_16000 (1u << 3)
#define SNDRV_PCM_RATE_32000 (1u << 5)
#define SNDRV_PCM_RATE_44100 (1u << 6)
#define SNDRV_PCM_RATE_48000 (1u << 7)

struct snd_pcm_hardware {
    unsigned int info;
    /* 64 bits wide, to hold the 1ULL format bits above. */
    u64 formats;
    unsigned int rates;
    unsigned int rate_min;
    unsigned int rate_max;
    unsigned int channels_min;
    unsigned int channels_max;
};

struct snd_pcm_runtime {
    /* The stream's sampling rate in Hz. */
    unsigned int rate;
    struct snd_pcm_hardware hw;
};
typedef struct snd_pcm_runtime snd_pcm_runtime_t;

struct snd_pcm_substream {
    struct snd_pcm_runtime *runtime;
};
typedef struct snd_pcm_substream snd_pcm_substream_t;

#endif
