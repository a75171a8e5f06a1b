#include <algorithm>
#include <avpump/ratectl.h>

#include <cmath>
#include <cstring>

namespace
{

constexpr double QMIN_MPEG4 = 0.06452;
constexpr double QMIN_H264 = 1.0 / 26.0;
constexpr double QMAX = 2.0;
constexpr double SEQUENCE_QUALITY_FLOOR = 0.1;

/* The part both variants share: from the new frame to the quantiser that
 * would meet the target, before the step limit. Every division here is done
 * in double, the deviation over the buffer included, so that a small buffer
 * does not truncate the correction to whole bytes. */
template <typename RC>
int controller_step(RC *rc, int q, double total, int frame_size, int keyframe, double qmin,
                    int quants)
{
    double target_total = rc->target_rate * 0.125 / rc->framerate * (double)rc->frames;
    int64_t deviation = (int64_t)(total - target_total);

    if (q >= 2) {
        rc->sequence_quality -= rc->sequence_quality / rc->averaging_period;
        rc->sequence_quality += 2.0 / q / rc->averaging_period;
        if (rc->sequence_quality < SEQUENCE_QUALITY_FLOOR)
            rc->sequence_quality = SEQUENCE_QUALITY_FLOOR;
        if (!keyframe) {
            rc->avg_framesize -= rc->avg_framesize / rc->reaction_delay_factor;
            rc->avg_framesize += (double)frame_size / rc->reaction_delay_factor;
        }
    }

    double ratio = rc->target_framesize / rc->avg_framesize;
    double scale = ratio * ratio;
    double base;
    if (scale >= 1.0)
        base = 1.0 - (1.0 - rc->sequence_quality) / scale;
    else
        base = qmin + (rc->sequence_quality - qmin) * scale;

    double target_quality =
        base + (base - qmin) * (-(double)deviation / (double)rc->buffer) / rc->target_framesize;
    if (!(target_quality <= QMAX)) /* also catches a NaN from a degenerate target */
        target_quality = QMAX;
    if (target_quality < qmin)
        target_quality = qmin;

    double exact = 2.0 / target_quality;
    int n = (int)exact;
    if (n < quants - (quants == RC_MPEG4_QUANTS ? 1 : 0)) {
        rc->quant_error[n] += exact - n;
        if (rc->quant_error[n] >= 1.0) {
            rc->quant_error[n] -= 1.0;
            n++;
        }
    }
    return n;
}

/* The set-up both variants share, once the frame rate is known. */
template <typename RC>
void controller_init(RC *rc, int target, int reaction_delay, int averaging_period, int buffer,
                     int max_quant, int min_quant, int init_quant)
{
    rc->rtn_quant = init_quant;
    rc->target_rate = target;
    rc->target_framesize = (double)target * 0.125 / rc->framerate;
    rc->avg_framesize = rc->target_framesize;
    rc->sequence_quality = 2.0 / (init_quant > 0 ? init_quant : 1);
    rc->max_quant = (int16_t)max_quant;
    rc->min_quant = (int16_t)min_quant;
    rc->averaging_period = averaging_period > 0 ? averaging_period : 1;
    rc->reaction_delay_factor = reaction_delay > 0 ? reaction_delay : 1;
    rc->buffer = buffer > 0 ? buffer : 1;
}

} // namespace

void rc_start_mpeg4(RateControl *rc, int target, int reaction_delay, int averaging_period,
                    int buffer, float fps, int max_quant, int min_quant, int init_quant)
{
    memset(rc, 0, sizeof *rc);
    rc->framerate = (double)fps / 1000.0;
    controller_init(rc, target, reaction_delay, averaging_period, buffer, max_quant, min_quant,
                    init_quant);
}

void rc_update_mpeg4(RateControl *rc, int, int frame_size, int keyframe)
{
    rc->frames++;
    rc->total_size += frame_size;
    int q = rc->rtn_quant;
    int n = controller_step(rc, q, (double)rc->total_size, frame_size, keyframe, QMIN_MPEG4,
                            RC_MPEG4_QUANTS);
    n = std::clamp(n, q - 1, q + 1);
    n = std::clamp(n, (int)rc->min_quant, (int)rc->max_quant);
    rc->rtn_quant = n;
}

void rc_start_h264(RateControl264 *rc, int target, int reaction_delay, int averaging_period,
                   int buffer, int fps, int max_quant, int min_quant, int init_quant, int gop)
{
    memset(rc, 0, sizeof *rc);
    rc->framerate = fps > 0 ? fps : 1;
    controller_init(rc, target, reaction_delay, averaging_period, buffer, max_quant, min_quant,
                    init_quant);
    rc->cur_quant = init_quant;
    rc->gop = gop > 0 ? gop : 1;
}

void rc_update_h264(RateControl264 *rc, int, int frame_size, int keyframe)
{
    rc->frames++;
    rc->total_size += frame_size;
    /* One second of target bytes, and at low frame rates no less than twice
     * the buffer's frames, which still lets the deviation pull the quality
     * twice as far as the average frame size alone would. */
    double target_total = rc->target_framesize * (double)rc->frames;
    double bound = rc->target_framesize * std::max(rc->framerate, 2.0 * rc->buffer);
    rc->total_size = std::clamp(rc->total_size, target_total - bound, target_total + bound);
    int q = rc->cur_quant;
    int n = controller_step(rc, q, rc->total_size, frame_size, keyframe, QMIN_H264, RC_H264_QUANTS);
    int step = rc->framerate > 10.0 ? 1 : 3;
    n = std::clamp(n, q - step, q + step);
    /* A step never moves away from frames of the target size: the quantiser
     * rises only after a frame above it and falls only after one below.
     * While the deviation is being paid back the controller otherwise keeps
     * climbing through quantisers whose frames are already at the encoder's
     * floor (a noisy picture goes from 30 KB to 60 bytes within five
     * steps), where a step changes nothing but costs a frame to come back
     * down: whole seconds then went out at a third of the rate. */
    if ((n > q && frame_size < rc->target_framesize) ||
        (n < q && frame_size > rc->target_framesize))
        n = q;
    n = std::clamp(n, (int)rc->min_quant, (int)rc->max_quant);
    rc->cur_quant = n;
    if (rc->framerate <= 10.0 && rc->target_rate <= 128000) {
        rc->boost++;
        /* The next group's key frame gets a better quantiser: 5 lower, but
         * not below 25, and a boost never makes a frame worse. */
        if (rc->boost % rc->gop == 0 && n > 25)
            n = n - 5 < 25 ? 25 : n - 5;
    }
    if (keyframe)
        rc->boost = 1;
    rc->rtn_quant = n;
}

/* A frame twice the size comes at about twice the MPEG-4 quantiser, or 6
 * H.264 steps higher: the step at least halves the next try. */
void rc_too_big_mpeg4(RateControl *rc, int quant, int frame_size, int keyframe)
{
    rc_update_mpeg4(rc, quant, frame_size, keyframe);
    int q = std::max(rc->rtn_quant, quant);
    rc->rtn_quant = std::clamp(std::max(q * 2, q + 1), (int)rc->min_quant, (int)rc->max_quant);
}

void rc_too_big_h264(RateControl264 *rc, int quant, int frame_size, int keyframe)
{
    rc_update_h264(rc, quant, frame_size, keyframe);
    int q = std::max(rc->cur_quant, quant);
    rc->cur_quant = std::clamp(q + 6, (int)rc->min_quant, (int)rc->max_quant);
    rc->rtn_quant = rc->cur_quant;
}
