/*
 * Re-encodes a frame as a key frame at a higher quantizer, marking the reference lost, when it
 * fails for lack of space or runs over budget, until one try passes or the tries run out.
 */
#include <avpump/encode_retry.h>
#include <avpump/ratectl.h>

#include <cerrno>

int encode_retry_key_again(int next, int *ref_lost, EncodeTry *t)
{
    *ref_lost = 1;
    // Reference loss is reported even when no retry follows; a quantizer that does not rise, e.g.
    // current 30 and next 30, stops here.
    if (next <= t->quant)
        return 0;
    t->quant = next;
    t->key = 1;
    return 1;
}

int encode_retry_over_budget(RateControl *rc, int vbr, int capacity, int *ref_lost, EncodeTry *t)
{
    if (vbr || t->length > capacity)
        return 0;
    int again = rc_over_budget(rc, t->quant, t->length, t->key);
    if (!again)
        return 0;
    *ref_lost = 1;
    t->quant = again;
    t->key = 1;
    return 1;
}

int encode_with_retries(void *call, const EncodeRetryOps *ops, EncodeTry *t)
{
    for (int tries = 1;; tries++) {
        bool last = tries >= ENCODE_TRIES_MAX;
        if (ops->encode(call, t) == 0) {
            // The last try's success is returned even if it is over budget.
            if (last || !ops->over_budget || !ops->over_budget(call, t))
                return 0;
        } else if (errno != ENOSPC || last || !ops->too_big(call, t)) {
            return -1;
        }
    }
}
