// Parameter model: turns the configuration texts, read through the cache,
// into the records that drive the media daemon: the capture hardware
// (SensorParam), the fourteen stream profiles (ProfileParam), the recorder
// (RecorderParam) and the on-screen display (OSDParam), gathered in VAConfig;
// plus the audio, port, multicast, noise-filter and record-buffer settings
// read on demand. Shared unchanged by avpump and castcfg.
#pragma once

#include <pthread.h>
#include <stddef.h>

#include <avparam/dbcache.h>
#include <avparam/osd_param.h>
#include <avparam/resolution.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PROFILE_COUNT 14           /* "Image.I0.Appearance1" .. "Appearance14" */
#define PROFILE_DEFAULT_INDEX (-1) /* the default profile: groups carry no number */
#define SENSOR_NAME_SIZE 16        /* 15 characters and the NUL */
#define SENSOR_MAX_INPUTS 4
#define RECORDER_PREFIX_SIZE 128
#define MULTICAST_ADDR_SIZE 32
#define MULTICAST_COUNT 14 /* "Network.RTP.R0" .. "R13" */

typedef enum VideoCodecType {
    VIDEO_CODEC_MPEG4 = 1,
    VIDEO_CODEC_MJPEG = 2,
    VIDEO_CODEC_H264 = 3,
} VideoCodecType;

typedef enum AudioCodecType {
    AUDIO_CODEC_G711 = 4,    /* µ-law */
    AUDIO_CODEC_G726_8K = 5, /* refused by the audio thread */
    AUDIO_CODEC_G726_16K = 6,
    AUDIO_CODEC_G726_24K = 7,
    AUDIO_CODEC_G726_32K = 8,
    AUDIO_CODEC_AMR = 10, /* AMR-NB, always beside the configured codec */
    AUDIO_CODEC_PCM = 11, /* raw PCM, record queue only */
    AUDIO_CODEC_AAC = 12, /* no camera-side encoder */
} AudioCodecType;

/* ProfileParam.outputs */
enum ProfileOutput {
    OUTPUT_STREAM = 0x01,      /* streaming server: always set */
    OUTPUT_MOTION_INFO = 0x02, /* encoder motion information: never set */
    OUTPUT_JPEG_PUSH = 0x04,   /* every MJPEG profile */
    OUTPUT_RECORD = 0x08,      /* the recorder's source profile */
    OUTPUT_DATA_POOL = 0x10,   /* set by no configuration */
};

typedef struct SensorInput {
    int width;
    int height;
} SensorInput;

typedef struct SensorParam {
    char name[SENSOR_NAME_SIZE]; /* as configured, case kept */
    int max_width, max_height;
    int fps;                              /* capture frame rate of the sensor */
    int standard;                         /* VIDEO_STD_NTSC or VIDEO_STD_PAL */
    int input_count;                      /* 3 or 4 */
    SensorInput input[SENSOR_MAX_INPUTS]; /* largest first */
    int megapixel;                        /* largest enabled profile > 1,000,000 pixels */
} SensorParam;

typedef struct ProfileParam {
    int vbr;                        /* 1 variable bit rate */
    int bps;                        /* bit/s */
    int fps;                        /* 1..30 */
    int gop;                        /* frames per group */
    int quality;                    /* 0..100 */
    int enc;                        /* VideoCodecType */
    int width, height;              /* the picture the encoder produces */
    int roi;                        /* 1 for a region-of-interest profile */
    int roi_x, roi_y, roi_w, roi_h; /* multiples of 16 */
    int index;                      /* 0..13; -1 for the default profile */
    int enabled;
    int outputs;      /* ProfileOutput flags */
    int tw9910;       /* tw9910 full-width picture */
    int live_quality; /* lowered and raised by the encoders and the link */
    int live_bps;
    int live_fps;
} ProfileParam;

typedef struct RecorderParam {
    int VideoType; /* 2 MJPEG, 3 H.264 */
    int AudioType; /* always 11, raw PCM */
    int AudioEna;
    int IncludePreTrigger;  /* always 1 */
    int PreTriggerSize;     /* s */
    int IncludePostTrigger; /* always 1 */
    int PostTriggerSize;    /* s */
    int IncludeBestEffort;  /* always 0 */
    int BestEffortDuration; /* s */
    int MaxFileSize;        /* bytes */
    char prefix[RECORDER_PREFIX_SIZE];
    int fps;           /* recorder frame rate */
    int profile_fps;   /* of the source profile */
    int gop;           /* of the source profile */
    int width, height; /* the sensor's largest size */
} RecorderParam;

typedef struct MulticastParam {
    int valid;
    int always_multicast;
    char video_addr[MULTICAST_ADDR_SIZE];
    int video_port;
    char audio_addr[MULTICAST_ADDR_SIZE];
    int audio_port;
    int ttl;
    int profile;
} MulticastParam;

/* The daemon's one configuration record. Allocated zeroed, mutex initialised
 * by its owner; everything after the mutex is written only under it. */
typedef struct VAConfig {
    pthread_mutex_t mutex;
    SensorParam sensor;
    ProfileParam profile[PROFILE_COUNT];
    RecorderParam recorder;
    OSDParam osd;
} VAConfig;

typedef struct SensorIdEntry {
    int id;
    const char *name;
} SensorIdEntry;

/* Capture-driver identifiers by sensor name, ended by a row with a NULL name. */
extern const SensorIdEntry SensorIdTable[];
/* Identifier of a sensor name (exact, case matters), -1 when absent. */
int sensor_id_lookup(const char *name);

int param_init(void);
int param_exit(void);

/* Fills everything after the mutex: sensor, profiles 0..13, recorder, OSD.
 * The caller holds the mutex. 0, or -1 when the sensor is unknown (the rest
 * is filled all the same). */
int config_load(VAConfig *cfg);

/* 0, or -1 for an unknown sensor (the record is left as it was). */
int param_get_sensor(SensorParam *sensor);
/* Profile index 0..13 (groups numbered index + 1) or -1 for the default
 * profile. 0, or -1 when it cannot be sized (enabled 0, the rest unchanged). */
int param_get_profile(ProfileParam *profile, int index);
/* Sets the output flags (and, for the recorder's source, the kept profile fps
 * and GOP). 0. */
int param_set_profile_outputs(ProfileParam *profile);
int param_get_recorder(RecorderParam *recorder);
/* Recorder frame rate taken by the next param_get_recorder. */
void recorder_set_fps(int fps);
/* Audio on/off and AudioCodecType. 0. */
int param_get_audio(int *enabled, int *codec);
int param_get_rtp_ports(int *rtsp_port, int *start_port, int *end_port);
/* Entry n of "Network.RTP.R%d": 0 valid, -1 not. */
int param_get_multicast(MulticastParam *mc, int n);
/* "ImageSource.I0.Sensor.De-Noise" into out (cap bytes, always terminated). 0. */
int param_get_denoise(char *out, size_t cap);
/* "Recorder.BufferSize" (KB) x 1024. */
int param_get_record_buffer_size(void);
/* "mpeg4", "jpeg", "h264" for 1, 2, 3; NULL for any other type. */
const char *codec_type_name(int type);

#ifdef __cplusplus
}
#endif
