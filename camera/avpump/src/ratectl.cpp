#include <avpump/ratectl.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{

/* Every tuning value of the controller. Times are in seconds of the target
 * rate. */
constexpr struct Tuning {
    /* Above this many frames a second the controller plans frame by frame. */
    int windowed_max_fps = 10;
    /* A key frame that would take the bucket this far above the target goes
     * again: room for a key frame of a whole second that comes out a little
     * bigger than planned. */
    double key_over_s = 1.25;
    /* An other frame this much above the target ... */
    double other_excess_s = 0.5;
    /* ... that takes the bucket this far above its plan is a new picture. */
    double other_over_plan_s = 0.5;
    /* The most a frame one step below the last may cost for crossing a
     * cliff in the picture's sizes (a faint noise coded or not) rather than
     * showing a new picture. */
    double cliff_max_s = 2.0;
    /* Where the bucket's level is held at most: what a picture that even the
     * top quantiser cannot bring to the target owes is forgiven beyond it. */
    double bucket_limit_s = 1.5;
    /* With key frames further apart than a second, the second that holds one
     * may come to this much of the target. */
    double key_second = 1.15;
    /* What share of a key frame's growth between two quantisers an other
     * frame below its reference's quantiser brings again, before any such
     * frame was seen, and the least and most it is learnt at. */
    double refine0 = 0.5, refine_min = 0.05, refine_max = 1.0;
    /* A frame bigger than predicted by this factor shows a new picture: its
     * predictor takes it at once. */
    double new_picture = 2.0;
    /* Key frames against other frames at the same quantiser, before any was
     * seen. */
    double key_ratio0 = 3.0;
    /* Windowed: how much of what the bucket holds a window pays back, and
     * the most of its frames' share it takes when the bucket has some in
     * hand. */
    double window_payback = 0.5, window_most = 1.3;
    /* Windowed: how fast an other frame's predictor follows (a key frame's
     * takes the last one whole: there are few a second). */
    double windowed_other_weight = 0.5;
    /* The frame right after a key frame: how fast its predictor follows a
     * cheaper one when frames are planned one by one, and windowed (where it
     * keeps the dearest one lately). */
    double windowed_after_key_weight = 0.1;
    /* A stream whose bucket holds this share of its credit below the target
     * has room: its key frames come down at the idle step bound. */
    double idle_credit = 0.9;
    /* The largest frame planned after one did not fit its slot, as a share
     * of the slot: room for a prediction that falls short. */
    double slot_share = 0.85;
    /* What the other frames of a new picture are taken to cost against its
     * key frame until they are seen: windowed, where a moving picture moves
     * far between two frames, as much as the key frame. */
    double new_other_ratio[2] = {1.0 / 3.0, 1.0};
} tuning;

/* How far the quantiser may move in one frame: a number of steps and, for
 * MPEG-4, whose size is inverse to the quantiser, at least a share of the
 * quantiser beside them (a step of 1 at 2 halves a frame, at 30 it takes 3 %
 * off). Other frames step from the last frame, key frames from the last key
 * frame: the other frames between may have refined the picture far below
 * it, and a key frame at their quantiser would take seconds of the rate.
 *
 * Downwards the steps are small: a frame below its reference's quantiser
 * brings detail again, which no predictor foresees. Where the last key frame
 * cost less than a frame's share (a flat picture: there is no detail to
 * bring), and for key frames where the stream runs at its credit below the
 * target, the `idle` bound holds instead. Upwards the steps are larger at
 * 10 fps or fewer (H.264 6, MPEG-4 half its quantiser), where a frame is a
 * fifth of its second: at 3 steps or a quarter a frame, a picture that grew
 * after a flat run took its next second to 2.5 to 3.7 times the target. */
struct StepBound {
    int down, up;
    double down_share, up_share;
    int idle_down;
    double idle_down_share;
};
/* [H.264][regime][key] */
constexpr StepBound step_bounds[2][2][2] = {
    /* MPEG-4: other frames, key frames */
    {/* per frame */ {{1, 1, 0.0, 0.125, 1, 0.25}, {1, 1, 0.125, 0.125, 1, 0.25}},
     /* windowed */ {{1, 1, 0.0, 0.5, 1, 0.5}, {1, 1, 0.125, 0.5, 1, 0.5}}},
    /* H.264 */
    {/* per frame */ {{1, 1, 0.0, 0.0, 1, 0.0}, {1, 3, 0.0, 0.0, 3, 0.0}},
     /* windowed */ {{3, 6, 0.0, 0.0, 3, 0.0}, {3, 6, 0.0, 0.0, 6, 0.0}}},
};

const StepBound &step_bound(const RateControl *m, int key)
{
    return step_bounds[m->h264][m->regime][key ? 1 : 0];
}

/* ---- the size predictors ---- */

/* log of the quantiser scale: the size of a frame is about inverse to it. */
double log_scale(const RateControl *m, int q)
{
    if (m->h264)
        return q * (M_LN2 / 6.0);
    return std::log((double)std::max(q, 1));
}

int lowest_quant(const RateControl *m)
{
    return m->h264 ? m->min_quant : std::max<int>(m->min_quant, 1);
}

/* How much a frame grows from q to one quantiser finer. */
double step_growth(const RateControl *m, int q)
{
    return q > lowest_quant(m) ? std::exp(log_scale(m, q) - log_scale(m, q - 1)) : 1.0;
}

/* The size the predictor of type t expects at quantiser q. */
double predict_size(const RateControl *m, int t, int q)
{
    return std::exp(m->pred[t].lc - log_scale(m, q));
}

bool after_key(const RateControl *m)
{
    return m->last_key >= 0 && m->since_key == 0;
}

/* An other frame at q below the finest quantiser since the key frame (the
 * detail its references hold) brings detail again. */
bool refines(const RateControl *m, int q)
{
    return m->last_key >= 0 && q < m->ref_quant;
}

/* What the last key frame grows by from the references' quantiser down to
 * q: the whole picture's detail between the two. */
double key_gain(const RateControl *m, int q)
{
    double at_key = std::log(std::max(m->key_size, 1)) + log_scale(m, m->key_quant);
    return std::exp(at_key - log_scale(m, q)) - std::exp(at_key - log_scale(m, m->ref_quant));
}

/* What an other frame at q costs: refining, it brings a learnt share of that
 * growth again, which the other frames' predictor does not foresee. Or, with
 * MPEG-4 where that foresaw the last such frame better, what the last one
 * brought for each unit of the quantiser's log scale: the detail of a
 * textured picture may grow with the log of the quantiser's step rather than
 * with its inverse, which at the finest quantisers takes a step for three
 * times what it costs (a still picture's frames then sat a step above the
 * finest for most of their group, at half the target). H.264 sizes of a
 * moving texture fall off a cliff between two quantisers, which neither law
 * foresees: there the share holds. */
double other_size(const RateControl *m, int q)
{
    int t = after_key(m) ? RC_AFTER_KEY : RC_OTHER;
    double size = predict_size(m, t, q);
    if (!refines(m, q))
        return size;
    if (!m->h264 && m->refine_by_log)
        return size + m->refine_rate * (log_scale(m, m->ref_quant) - log_scale(m, q));
    return size + m->refine * key_gain(m, q);
}

/* The one place the predictors learn a frame the encoder made. A frame
 * twice as big as predicted is taken at once (a scene changed), a
 * smaller one is followed at the reaction delay's pace; the frame right after
 * a key frame has its own predictor, and is not taken as a new scene (it
 * brings what the key frame left out). A key frame costs at least what an
 * other frame does. */
void predictor_update(RateControl *m, int t, int q, double size)
{
    double obs = std::log(std::max(size, 1.0)) + log_scale(m, q);
    bool first = t == RC_OTHER && after_key(m);
    bool windowed = m->regime == RC_WINDOWED;
    double weight = !windowed ? m->weight : t == RC_KEY ? 1.0 : tuning.windowed_other_weight;
    RcPredictor &p = m->pred[t];
    /* A frame below its references' quantiser that costs more than an other
     * frame brings detail again: its excess teaches the share of the key
     * frame's growth it comes to (at most the whole growth, where a frame
     * costs that much or more), and by no more than that growth, not what
     * the frames after it cost at that quantiser. */
    double excess = size - predict_size(m, RC_OTHER, q);
    double gain = refines(m, q) ? key_gain(m, q) : 0.0;
    bool refining = t == RC_OTHER && !first && p.seen && gain > 0 && excess > 0;
    if (refining) {
        /* Two laws of how the detail grows, each learnt from the last such
         * frames; the one that foresaw this frame better holds next. */
        double steps = log_scale(m, m->ref_quant) - log_scale(m, q);
        if (m->refine_rate > 0)
            m->refine_by_log = std::fabs(std::log(m->refine_rate * steps / excess)) <
                               std::fabs(std::log(m->refine * gain / excess));
        double share = std::clamp(excess / gain, tuning.refine_min, tuning.refine_max);
        m->refine += weight * (share - m->refine);
        m->refine_rate = excess / steps;
    }
    if (refining && (excess <= tuning.refine_max * gain || (!m->h264 && !windowed))) {
        /* Beyond the key frame's whole growth an MPEG-4 frame still brings
         * detail again, not a new picture (its sizes have no cliff between
         * two quantisers, as H.264's of a faint texture do). Planned frame
         * by frame, it is followed at the reaction delay's pace, not at
         * once, else every frame after it climbs to pay for what they would
         * not cost, and comes back a step a frame before any brings detail
         * again; a window pays it back within itself. */
        if (excess > tuning.refine_max * gain)
            p.lc += weight * (obs - p.lc);
    } else if (!p.seen || (obs > p.lc + std::log(tuning.new_picture) && !first)) {
        p.lc = obs;
    } else {
        p.lc += weight * (obs - p.lc);
    }
    p.seen = 1;
    if (first) {
        RcPredictor &f = m->pred[RC_AFTER_KEY];
        double w = !f.seen      ? 1.0
                   : !windowed  ? m->weight
                   : obs > f.lc ? 1.0
                                : tuning.windowed_after_key_weight;
        f.lc += w * (obs - f.lc);
        f.seen = 1;
    }
    if (t == RC_OTHER)
        m->p_size = size > 2 * m->p_size ? size : m->p_size + m->weight * (size - m->p_size);
    m->pred[RC_KEY].lc = std::max(m->pred[RC_KEY].lc, m->pred[RC_OTHER].lc);
}

/* ---- plan ---- */

/* The plan of the group of pictures: what its key frame and its other
 * frames should take, from what a key frame costs against an other frame at
 * the same quantiser and what other frames cost lately. */
void plan_group(RateControl *m)
{
    double rf = m->target_framesize;
    int k = std::max(m->key_interval, 1), n = m->second;
    if (k == 1) {
        m->p_plan = m->key_plan = rf;
        return;
    }
    double ratio = std::max(std::exp(m->pred[RC_KEY].lc - m->pred[RC_OTHER].lc), 1.0);
    if (k > n)
        ratio = std::min(ratio, 1.0 + (tuning.key_second - 1.0) * n);
    m->p_plan = k * rf / (k - 1 + ratio);
    /* Other frames that cost less than planned (a still picture) leave their
     * share to the key frame, within the bound of its second. */
    double slack = k * rf - (k - 1) * m->p_size;
    if (k > n)
        slack = std::min(slack, tuning.key_second * n * rf - (n - 1) * m->p_size);
    m->key_plan = std::max(ratio * m->p_plan, slack);
}

/* A picture far bigger than predicted: a new one. A key frame costs at least
 * what an other frame does, and the other frames of the new picture are
 * taken to cost a third of its key frame; else the key frame's share would
 * still count on the old picture's other frames. */
void new_picture(RateControl *m, int q, double size, int keyframe)
{
    if (keyframe) {
        double lk = m->pred[RC_KEY].lc;
        m->pred[RC_OTHER].lc =
            std::max(m->pred[RC_OTHER].lc, lk + std::log(tuning.new_other_ratio[m->regime]));
        m->pred[RC_AFTER_KEY].lc = std::max(m->pred[RC_AFTER_KEY].lc, lk - M_LN2);
        m->p_size = std::max(m->p_size, size * tuning.new_other_ratio[m->regime] *
                                            std::exp(log_scale(m, q) - log_scale(m, m->cur_quant)));
    } else {
        m->p_size = std::max(m->p_size, size);
    }
    m->pred[RC_KEY].lc = std::max(m->pred[RC_KEY].lc, m->pred[RC_OTHER].lc);
    plan_group(m);
}

/* The bucket's level the plan expects at this point of the group. */
double planned_level(const RateControl *m)
{
    double rf = m->target_framesize;
    return (m->last_key >= 0 ? m->key_plan - rf : 0.0) + m->since_key * (m->p_plan - rf);
}

/* Windowed: the frames are planned together in windows of up to a second
 * that end at the next key frame. A key frame starts one, and so does the
 * first frame after a window's end. Its budget is its frames' share of the
 * target less part of what the bucket holds; a key frame whose group is
 * longer than a second may take its second a little over. */
void plan_window(const RateControl *m, int keyframe, int *frames, double *budget)
{
    double rf = m->target_framesize;
    int k = std::max(m->key_interval, 1), n = m->second;
    int pos = keyframe ? 0 : m->last_key >= 0 ? m->since_key + 1 : (int)m->frames;
    int h = std::min(n, std::max(k - pos % k, 1));
    double share = h * rf;
    if (keyframe && k > n)
        share += (tuning.key_second - 1.0) * n * rf;
    /* What the bucket has in hand is spent only while the window keeps the
     * margin of one quantiser's step below `window_most` of its frames'
     * share: its frames come out a step's growth above their plan as often
     * as not (H.264 at a neighbouring quantiser), and a window planned near
     * the bound then goes over it. */
    double most = tuning.window_most * h * rf / step_growth(m, m->cur_quant);
    *frames = h;
    *budget = std::min(share - tuning.window_payback * m->level, std::max(share, most));
}

/* Per frame: the bytes the next frame may take. */
double plan_frame(const RateControl *m, int keyframe)
{
    double rf = m->target_framesize, second = m->second * rf;
    double room = second - m->level;
    if (!keyframe)
        return std::min(m->p_plan - (m->level - planned_level(m)) / m->payback, room);
    /* A key frame and the least the other frames of its second cost stay
     * within the key frame's second, whatever the bucket has in hand (a
     * picture that changed after a long flat run would otherwise take a
     * second and a half at once). */
    double owed = std::max(m->level, 0.0);
    room = std::min(room, tuning.key_second * second - owed -
                              (m->second - 1) * predict_size(m, RC_OTHER, m->max_quant));
    return std::min(m->key_plan - owed, room);
}

/* ---- choose ---- */

/* The lowest quantiser at which a frame of type t is expected to take no
 * more than bytes. */
int choose_frame(const RateControl *m, int t, double bytes)
{
    if (m->frame_cap > 0 && bytes > m->frame_cap)
        bytes = m->frame_cap;
    if (!(bytes >= 1.0))
        return m->max_quant;
    double need = m->pred[t].lc - std::log(bytes); /* log of the scale needed */
    double q = m->h264 ? std::ceil(need * 6.0 / M_LN2 - 1e-9) : std::ceil(std::exp(need) - 1e-9);
    if (!(q <= m->max_quant))
        return m->max_quant;
    return std::max((int)q, lowest_quant(m));
}

/* Windowed: the lowest quantiser from floor on at which the window's first
 * frame (of type t) and then frames - 1 other frames, all at that
 * quantiser, are expected to take no more than budget. */
int choose_window(const RateControl *m, int keyframe, int frames, double budget, int floor)
{
    for (int q = std::max(floor, lowest_quant(m)); q < m->max_quant; q++) {
        double first = keyframe ? predict_size(m, RC_KEY, q) : other_size(m, q);
        double rest = (frames - 1) * predict_size(m, RC_OTHER, q);
        if (keyframe && frames > 1)
            rest += predict_size(m, RC_AFTER_KEY, q) - predict_size(m, RC_OTHER, q);
        if (m->frame_cap > 0 && first > m->frame_cap)
            continue;
        if (first + rest <= budget)
            return q;
    }
    return m->max_quant;
}

/* ---- clamp ---- */

/* The quantiser within the step bound from the last frame of its kind and
 * within the range. The frame right after a key frame stays at least at the
 * key frame's quantiser: below it, it would bring the detail of the whole
 * picture again. */
int clamp_quant(const RateControl *m, int keyframe, int q)
{
    const StepBound &b = step_bound(m, keyframe);
    bool from_key = keyframe && m->key_quant >= 0;
    int from = from_key ? m->key_quant : m->cur_quant;
    bool flat = m->key_quant >= 0 && m->key_size < m->target_framesize;
    bool idle = flat || (keyframe && m->level <= -tuning.idle_credit * m->credit);
    int down = idle ? std::max(b.idle_down, (int)(b.idle_down_share * from))
                    : std::max(b.down, (int)(b.down_share * from));
    /* A flat picture's key frame may come down as far from the other frames
     * before it too: they come down a step a frame, and the key frame does
     * not bring detail they lack. */
    int lo = (from_key && flat ? std::min(from, m->cur_quant) : from) - down;
    /* Windowed, an MPEG-4 other frame above the finest quantiser since the
     * key frame brings nothing its references lack: it may come down to that
     * quantiser at once, and step down from there. (H.264 sizes of a moving
     * texture fall off a cliff between two quantisers: back at the finest
     * one, such a frame may cost a second.) */
    if (!keyframe && m->regime == RC_WINDOWED && !m->h264)
        lo = std::min(lo, m->ref_quant - down);
    /* Windowed, upwards a key frame steps from the other frames too, when
     * they rose above it (a picture that grew): its group's frames are
     * seconds apart. */
    int up_from = from_key && m->regime == RC_WINDOWED ? std::max(from, m->cur_quant) : from;
    int hi = up_from + std::max(b.up, (int)(b.up_share * up_from));
    if (!keyframe && after_key(m))
        lo = std::max(lo, m->cur_quant);
    q = std::clamp(q, lo, hi);
    return std::clamp(q, lowest_quant(m), (int)m->max_quant);
}

/* plan -> choose: the quantiser the budget asks for, before the clamp. */
int planned_quant(const RateControl *m, int keyframe)
{
    if (m->regime == RC_WINDOWED) {
        int frames = m->win_left;
        double budget = m->win_budget;
        if (keyframe || m->win_left <= 0)
            plan_window(m, keyframe, &frames, &budget);
        return choose_window(m, keyframe, frames, budget, lowest_quant(m));
    }
    return choose_frame(m, keyframe ? RC_KEY : RC_OTHER, plan_frame(m, keyframe));
}

/* plan -> choose -> clamp. */
int next_quant(const RateControl *m, int keyframe)
{
    return clamp_quant(m, keyframe, planned_quant(m, keyframe));
}

/* A frame of size bytes at q is a new picture: bigger than what it was
 * expected to cost by the tuning's factor. */
bool is_new_picture(const RateControl *m, int keyframe, int q, int size)
{
    int t = keyframe ? RC_KEY : RC_OTHER;
    double expected = keyframe ? predict_size(m, RC_KEY, q) : other_size(m, q);
    return !m->pred[t].seen || size > tuning.new_picture * expected;
}

void start(RateControl *m, int h264, double fps, double framesize, int reaction_delay,
           int averaging_period, int buffer, int max_quant, int min_quant, int init_quant,
           int key_interval)
{
    memset(m, 0, sizeof *m);
    m->h264 = h264;
    m->fps = fps > 0 ? fps : 1.0;
    m->second = std::max(1, (int)std::lround(m->fps));
    m->regime = m->second > tuning.windowed_max_fps ? RC_PER_FRAME : RC_WINDOWED;
    m->target_framesize = framesize > 1.0 ? framesize : 1.0;
    m->key_interval = key_interval > 0 ? key_interval : m->second;
    m->max_quant = (int16_t)max_quant;
    m->min_quant = (int16_t)std::min(min_quant, max_quant);
    m->weight = 1.0 / std::max(reaction_delay, 1);
    m->payback = std::clamp(averaging_period, 1, std::max(1, m->second / 2));
    m->credit = std::clamp(buffer, 0, std::max(m->second / 2, 1)) * m->target_framesize;
    int q0 = std::clamp(init_quant, lowest_quant(m), max_quant);
    m->pred[RC_OTHER].lc = std::log(m->target_framesize) + log_scale(m, q0);
    m->pred[RC_KEY].lc = m->pred[RC_OTHER].lc + std::log(tuning.key_ratio0);
    m->pred[RC_AFTER_KEY].lc = m->pred[RC_OTHER].lc;
    m->p_size = m->target_framesize;
    m->refine = tuning.refine0;
    m->last_key = -1;
    m->key_quant = -1;
    m->cur_quant = m->rtn_quant = m->ref_quant = q0;
    plan_group(m);
}

} // namespace

void rc_start_mpeg4(RateControl *rc, int target, int reaction_delay, int averaging_period,
                    int buffer, float fps, int max_quant, int min_quant, int init_quant)
{
    /* The target comes in units of 1024 bit/s and is taken as kbit/s. */
    double framesize = fps > 0 ? target * 125.0 / fps : 1.0;
    start(rc, 0, fps, framesize, reaction_delay, averaging_period, buffer, max_quant, min_quant,
          init_quant, 0);
}

void rc_start_h264(RateControl *rc, int target, int reaction_delay, int averaging_period,
                   int buffer, int fps, int max_quant, int min_quant, int init_quant, int gop)
{
    double rate = fps > 0 ? fps : 1;
    start(rc, 1, rate, target * 0.125 / rate, reaction_delay, averaging_period, buffer, max_quant,
          min_quant, init_quant, gop > 0 ? gop : 1);
}

void rc_update(RateControl *m, int q, int size, int keyframe)
{
    double rf = m->target_framesize;
    if (m->regime == RC_WINDOWED) {
        if (keyframe || m->win_left <= 0)
            plan_window(m, keyframe, &m->win_left, &m->win_budget);
        m->win_left--;
        m->win_budget -= size;
    }
    m->level = std::clamp(m->level + size - rf, -m->credit, tuning.bucket_limit_s * m->second * rf);
    bool known = m->pred[RC_KEY].seen;
    bool changed = keyframe && known && is_new_picture(m, 1, q, size);
    predictor_update(m, keyframe ? RC_KEY : RC_OTHER, q, size);
    if (changed)
        new_picture(m, q, size, 1);
    if (keyframe) {
        /* MPEG-4 learns the interval; one cut short by a key frame asked
         * for out of turn counts half. */
        int interval = m->since_key + 1;
        if (!m->h264 && m->last_key >= 0)
            m->key_interval =
                interval >= m->key_interval ? interval : (m->key_interval + interval + 1) / 2;
        m->last_key = (int)m->frames;
        m->since_key = 0;
        m->key_size = size;
        m->key_quant = q;
        m->ref_quant = q;
    } else {
        m->ref_quant = std::min(m->ref_quant, q);
        m->since_key++;
        if (!m->h264 && m->since_key >= m->key_interval)
            m->key_interval = m->since_key + 1;
    }
    m->cur_quant = q;
    m->frames++;
    plan_group(m);
    m->rtn_quant = next_quant(m, 0);
}

int rc_quant(const RateControl *m, int keyframe)
{
    if (m->frames == 0)
        return m->rtn_quant;
    return keyframe ? next_quant(m, 1) : m->rtn_quant;
}

int rc_over_budget(RateControl *m, int q, int size, int keyframe)
{
    double rf = m->target_framesize, second = m->second * rf;
    /* What the bucket has in hand does not count here: a second that owes
     * nothing still may not take more than its share. */
    double level = std::max(m->level, 0.0) + size - rf;
    /* The frame right after a key frame may bring what the key frame left
     * out, or move as far as the key frame's whole picture: planning frame
     * by frame whatever that is, windowed (where a frame is a tenth of its
     * second or more) no more than a new picture would exceed the key frame
     * by. */
    bool refines =
        after_key(m) && (size <= tuning.new_picture * m->key_size || m->regime == RC_PER_FRAME);
    /* An other frame below the last frame's quantiser may have crossed a
     * cliff in the picture's sizes (a texture coded or not): that is no new
     * picture, and the frames after it step up again; unless it takes more
     * of the target than any cliff a step down does. */
    bool stepped_down = !keyframe && q < m->cur_quant && size < tuning.cliff_max_s * second;
    /* The key frame of a new picture counts with the other frames of its
     * second (windowed, its window) at its quantiser, taken to cost what
     * they do against it: after a flat run such a key frame fits its second,
     * the frames after it cannot, and stepping up a frame at a time they
     * take the second far over. */
    if (keyframe && is_new_picture(m, 1, q, size)) {
        int frames = m->second;
        double budget;
        if (m->regime == RC_WINDOWED)
            plan_window(m, 1, &frames, &budget);
        level += (frames - 1) * (size * tuning.new_other_ratio[m->regime] - rf);
    }
    int t = keyframe ? RC_KEY : RC_OTHER;
    bool over =
        keyframe
            ? level > tuning.key_over_s * second
            : !refines && !stepped_down && size - rf > tuning.other_excess_s * second &&
                  level - std::max(planned_level(m), 0.0) > tuning.other_over_plan_s * second &&
                  is_new_picture(m, 0, q, size);
    if (!over)
        return 0;
    /* Its size at q is known exactly now, and the frames after it will cost
     * in proportion. */
    m->pred[t].lc = std::log(std::max(size, 1)) + log_scale(m, q);
    m->pred[t].seen = 1;
    new_picture(m, q, size, keyframe);
    /* Again as a key frame, at the quantiser its plan asks for: this is the
     * picture's plan made again, not a step from the frame before. Only at a
     * quantiser where that key frame is expected to be smaller than this
     * frame. */
    int again = std::clamp(planned_quant(m, 1), lowest_quant(m), (int)m->max_quant);
    if (again <= q || predict_size(m, RC_KEY, again) >= size)
        return 0;
    return again;
}

int rc_too_big(RateControl *m, int q, int size, int keyframe)
{
    /* The size is a lower bound (the encoder stopped at the slot's end).
     * A picture the predictor knows (it expected no more than twice that) is
     * the same picture at a quantiser too fine for the slot: it is taken for
     * what the predictor says, at least that bound, and what the other
     * frames cost stays as it was. Else it is a new picture, taken for twice
     * as big, so that the next try does not creep up on the slot one step
     * at a time. */
    int t = keyframe ? RC_KEY : RC_OTHER;
    bool known = !is_new_picture(m, keyframe, q, size);
    double taken = known ? std::max(predict_size(m, t, q), (double)size) : 2.0 * size;
    m->pred[t].lc = std::max(m->pred[t].lc, std::log(std::max(taken, 1.0)) + log_scale(m, q));
    m->pred[t].seen = 1;
    double cap = tuning.slot_share * size;
    if (m->frame_cap <= 0 || cap < m->frame_cap)
        m->frame_cap = cap;
    if (known)
        plan_group(m);
    else
        new_picture(m, q, taken, keyframe);
    m->rtn_quant = std::max(next_quant(m, 0), choose_frame(m, RC_OTHER, m->frame_cap));
    int again = std::max(planned_quant(m, 1), choose_frame(m, RC_KEY, m->frame_cap));
    return std::max(again, std::min(q + 1, (int)m->max_quant));
}

int rc_ramp_frames(const RateControl *m, int keyframe, int from, int to)
{
    /* Below its target a stream's key frames come down at the idle bound. */
    const StepBound &b = step_bound(m, keyframe);
    int down = keyframe ? b.idle_down : b.down;
    double down_share = keyframe ? b.idle_down_share : b.down_share;
    int steps = 0;
    for (int q = from; q != to; steps++)
        q = to < q ? std::max(q - std::max(down, (int)(down_share * q)), to)
                   : std::min(q + std::max(b.up, (int)(b.up_share * q)), to);
    return keyframe ? steps * std::max(m->key_interval, 1) : steps;
}
