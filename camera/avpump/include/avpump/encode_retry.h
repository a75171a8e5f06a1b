// The one retry loop of the video encoders: a picture whose frame does not
// fit its slot, or that the rate control will not send, goes again, each try
// coarser than the last, until one is kept or none is left.
#pragma once

/* One try of an encoder. */
typedef struct EncodeTry {
    int quant;  /* the quantiser (MJPEG: the quality) asked for */
    int key;    /* 1: an intra frame */
    int length; /* bytes made; for a frame too big for its slot, at least the slot's */
} EncodeTry;

/* What an encoder plugs into the loop; the first argument is its own. */
typedef struct EncodeRetryOps {
    /* One request to the device: 0, or -1 with errno (ENOSPC: the frame did
     * not fit its slot). */
    int (*encode)(void *call, EncodeTry *t);
    /* After a frame too big for its slot: sets the next try, coarser than t,
     * and returns 1; 0 when there is none. */
    int (*too_big)(void *call, EncodeTry *t);
    /* After a frame was made: 1 when it goes again (the next try set, coarser
     * than t), 0 to keep it. NULL: every frame made is kept. */
    int (*over_budget)(void *call, EncodeTry *t);
} EncodeRetryOps;

/* Every hook's next try is strictly coarser than the last, so a picture's
 * tries end by themselves at the coarsest one; a bound below that would lose
 * a picture that still fits (MJPEG takes 13 steps from quality 100 to 1).
 * This only guards against a hook that breaks the rule: above the longest
 * chain there is, H.264's 52 quantisers one at a time. */
#define ENCODE_TRIES_MAX 64

/* The too-big hook's end for an encoder whose refused frame became its
 * reference: *ref_lost is set, and the picture goes again as a key frame at
 * next when that is coarser than t (1), else the tries end (0). */
int encode_retry_key_again(int next, int *ref_lost, EncodeTry *t);

/* The over-budget hook of an encoder with a rate control: a frame made
 * within its slot (capacity bytes) that the rate control will not send goes
 * again as a key frame at the quantiser it asks for, and the encoder's
 * reference is lost (*ref_lost set); 1 then, 0 to keep the frame. A VBR
 * profile keeps every frame. */
struct RateControl;
int encode_retry_over_budget(struct RateControl *rc, int vbr, int capacity, int *ref_lost,
                             EncodeTry *t);

/* Encodes from *t on: 0 with the kept try in *t, or -1 with errno of the
 * last failing request (ENOSPC: no try fitted the slot). */
int encode_with_retries(void *call, const EncodeRetryOps *ops, EncodeTry *t);
