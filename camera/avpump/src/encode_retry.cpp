#include <avpump/encode_retry.h>

#include <cerrno>

int encode_with_retries(void *call, const EncodeRetryOps *ops, EncodeTry *t)
{
    for (int tries = 1;; tries++) {
        bool last = tries >= ENCODE_TRIES_MAX;
        if (ops->encode(call, t) == 0) {
            if (last || !ops->over_budget || !ops->over_budget(call, t))
                return 0;
        } else if (errno != ENOSPC || last || !ops->too_big(call, t)) {
            return -1;
        }
    }
}
