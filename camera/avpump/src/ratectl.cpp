#include <algorithm>
#include <avpump/ratectl.h>

#include <cmath>
#include <cstring>

namespace
{

constexpr int OTHER = 0, KEY = 1;
/* The model's seen bit for the frame right after a key frame (the frame
 * types' bits are 1 << OTHER and 1 << KEY). */
constexpr int FIRST_AFTER_KEY_SEEN = 1 << 2;
/* How far a key frame may take the bucket above the target before it is
 * encoded again: a second and a quarter, room for a key frame of a whole
 * second that comes out a little bigger than planned. */
constexpr double BUCKET_TOP_S = 1.25;
/* How far above the plan an other frame may take the bucket. */
constexpr double SURPRISE_S = 0.5;
/* Where the bucket's level is held at most: what a picture that even the
 * top quantiser cannot bring to the target owes is forgiven beyond it. */
constexpr double BUCKET_LIMIT_S = 1.5;
/* With key frames further apart than a second, the second that holds one
 * may come to this much of the target. */
constexpr double KEY_SECOND = 1.15;
/* What share of a key frame's growth between two quantisers an other frame
 * below its reference's quantiser brings again. */
constexpr double REFINE = 0.5;

/* log of the quantiser scale: the size of a frame is about inverse to it. */
double log_scale(const RcModel *m, int q)
{
    if (m->h264)
        return q * (M_LN2 / 6.0);
    return std::log((double)std::max(q, 1));
}

int lowest_quant(const RcModel *m)
{
    return m->h264 ? m->min_quant : std::max<int>(m->min_quant, 1);
}

/* The lowest quantiser at which a frame of type t is expected to take no
 * more than bytes. */
int quant_for(const RcModel *m, int t, double bytes)
{
    if (m->frame_cap > 0 && bytes > m->frame_cap)
        bytes = m->frame_cap;
    if (!(bytes >= 1.0))
        return m->max_quant;
    double need = m->lc[t] - std::log(bytes); /* log of the scale needed */
    double q = m->h264 ? std::ceil(need * 6.0 / M_LN2 - 1e-9) : std::ceil(std::exp(need) - 1e-9);
    if (!(q <= m->max_quant))
        return m->max_quant;
    return std::max((int)q, lowest_quant(m));
}

/* The plan of the group of pictures: what its key frame and its other
 * frames should take, from what the model says a key frame costs against
 * an other frame at the same quantiser and what other frames cost lately. */
void replan(RcModel *m)
{
    double rf = m->target_framesize;
    int k = std::max(m->key_interval, 1), n = m->second;
    if (k == 1) {
        m->p_plan = m->key_plan = m->key_share = rf;
        return;
    }
    double ratio = std::max(std::exp(m->lc[KEY] - m->lc[OTHER]), 1.0);
    if (k > n)
        ratio = std::min(ratio, 1.0 + (KEY_SECOND - 1.0) * n);
    m->p_plan = k * rf / (k - 1 + ratio);
    double key = m->key_share = ratio * m->p_plan;
    /* Other frames that cost less than planned (a still picture) leave their
     * share to the key frame, within the bound of its second. */
    double slack = k * rf - (k - 1) * m->p_size;
    if (k > n)
        slack = std::min(slack, KEY_SECOND * n * rf - (n - 1) * m->p_size);
    m->key_plan = std::max(key, slack);
}

/* Learns the size of a frame of type t at quantiser q: a frame bigger than
 * predicted by more than half is taken at once (a scene changed), a smaller
 * one is followed at the reaction delay's pace. The frame after a key frame
 * is not taken at once: it brings what the key frame left out, not a new
 * scene. A key frame costs at least what an other frame does. */
void learn(RcModel *m, int t, int q, double size)
{
    double obs = std::log(std::max(size, 1.0)) + log_scale(m, q);
    bool after_key = t == OTHER && m->last_key >= 0 && m->since_key == 0;
    /* At 10 fps or fewer there is one key frame a second or less: the last
     * one is the best guess of the next, and the few other frames of a
     * second follow the model at half their difference. */
    double weight = m->second > 10 ? m->weight : t == KEY ? 1.0 : 0.5;
    if (!(m->seen & (1 << t)) || (obs > m->lc[t] + M_LN2 && !after_key))
        m->lc[t] = obs;
    else
        m->lc[t] += weight * (obs - m->lc[t]);
    m->seen |= 1 << t;
    /* The frame right after a key frame, at the key frame's quantiser, may
     * cost as much as the key frame (a picture that moves everywhere) or
     * next to nothing (a still one), whatever the frames after it cost. At
     * 10 fps or fewer, where one such frame can take a third of its second,
     * the model keeps the dearest one lately. */
    if (after_key) {
        double w = !(m->seen & FIRST_AFTER_KEY_SEEN) ? 1.0
                   : m->second > 10                  ? m->weight
                   : obs > m->lc_first               ? 1.0
                                                     : 0.1;
        m->seen |= FIRST_AFTER_KEY_SEEN;
        m->lc_first += w * (obs - m->lc_first);
    }
    if (t == OTHER) {
        if (size > 2 * m->p_size)
            m->p_size = size;
        else
            m->p_size += m->weight * (size - m->p_size);
    }
    if (m->lc[KEY] < m->lc[OTHER])
        m->lc[KEY] = m->lc[OTHER];
}

/* A frame far bigger than expected: the picture changed. A key frame
 * costs at least what an other frame does, and the other frames of the new
 * picture are taken to cost a third of its key frame; else the key frame's
 * share would still count on the old picture's other frames. */
void scene_changed(RcModel *m, int q, double size, int keyframe)
{
    if (keyframe) {
        m->lc[OTHER] = std::max(m->lc[OTHER], m->lc[KEY] - std::log(3.0));
        m->lc_first = std::max(m->lc_first, m->lc[KEY] - M_LN2);
        m->p_size = std::max(m->p_size,
                             size / 3.0 * std::exp(log_scale(m, q) - log_scale(m, m->last_quant)));
    } else {
        m->p_size = std::max(m->p_size, size);
    }
    m->lc[KEY] = std::max(m->lc[KEY], m->lc[OTHER]);
    replan(m);
}

/* The bucket's level the plan expects at this point of the group. */
double planned_level(const RcModel *m)
{
    double rf = m->target_framesize;
    return (m->last_key >= 0 ? m->key_plan - rf : 0.0) + m->since_key * (m->p_plan - rf);
}

/* The size the model expects of a frame of type t at quantiser q. */
double size_at(const RcModel *m, int t, int q)
{
    return std::exp(m->lc[t] - log_scale(m, q));
}

/* At 10 fps or fewer one frame is a fifth of its second or more, too much
 * to correct after it came: the frames are planned together in windows of
 * up to a second that end at the next key frame. A key frame starts one, and
 * so does the first frame after a window's end. Its budget is its frames'
 * share of the target less half of what the bucket holds; a key frame whose
 * group is longer than a second may take its second a little over. */
void window_plan(const RcModel *m, int keyframe, int *frames, double *budget)
{
    double rf = m->target_framesize;
    int k = std::max(m->key_interval, 1), n = m->second;
    int pos = keyframe ? 0 : m->last_key >= 0 ? m->since_key + 1 : m->since_start;
    int h = std::min(n, std::max(k - pos % k, 1));
    double b = h * rf - 0.5 * m->level;
    if (keyframe && k > n)
        b += (KEY_SECOND - 1.0) * n * rf;
    *frames = h;
    *budget = b;
}

/* The lowest quantiser from floor on at which a frame of type t and then
 * frames - 1 other frames, all at that quantiser, are expected to take no
 * more than budget. One quantiser for a window: an other frame below its
 * reference's quantiser brings the detail the reference left out again,
 * which the model of either type cannot foresee. */
int window_quant(const RcModel *m, int t, int frames, double budget, int floor)
{
    bool first_after_key = t == OTHER && m->last_key >= 0 && m->since_key == 0;
    for (int q = std::max(floor, lowest_quant(m)); q < m->max_quant; q++) {
        double first = size_at(m, t, q);
        double rest = (frames - 1) * size_at(m, OTHER, q);
        if (t == KEY && frames > 1)
            rest += std::exp(m->lc_first - log_scale(m, q)) - size_at(m, OTHER, q);
        if (first_after_key)
            first = std::exp(m->lc_first - log_scale(m, q));
        /* Below its reference's quantiser an other frame brings about
         * half of what a key frame gains between the two again. */
        if (t == OTHER && q < m->last_quant)
            first += REFINE * (size_at(m, KEY, q) - size_at(m, KEY, m->last_quant));
        if (m->frame_cap > 0 && first > m->frame_cap)
            continue;
        if (first + rest <= budget)
            return q;
    }
    return m->max_quant;
}

int slow_quant(const RcModel *m, int keyframe)
{
    int frames = m->win_left;
    double budget = m->win_budget;
    if (keyframe || m->win_left <= 0)
        window_plan(m, keyframe, &frames, &budget);
    int down = m->h264 ? 6 : std::max(1, m->last_quant / 2);
    /* An H.264 key frame stays within a few steps of the last one while
     * the stream is near its target: a picture whose sizes fall off a
     * cliff between two quantisers (a texture coded or not) would have the
     * model, learnt on one side of the cliff, promise far too little or
     * too much across it. A stream far below its target (a flat picture)
     * or above it moves at once. */
    int floor = keyframe ? lowest_quant(m) : m->last_quant - down;
    /* The frame right after a key frame costs what its scene makes it, from
     * next to nothing to as much as the key frame: it stays at the key
     * frame's quantiser, and the frames after it may refine. */
    if (!keyframe && m->last_key >= 0 && m->since_key == 0)
        floor = m->last_quant;
    bool near = m->level > -0.9 * m->credit && m->level < 0.25 * m->second * m->target_framesize;
    if (keyframe && m->key_quant >= 0 && m->h264 && near) {
        int q = window_quant(m, KEY, frames, budget, m->key_quant - 4);
        return std::min(q, m->key_quant + 3);
    }
    return window_quant(m, keyframe ? KEY : OTHER, frames, budget, floor);
}

int next_quant(const RcModel *m, int keyframe)
{
    if (m->second <= 10)
        return slow_quant(m, keyframe);

    double rf = m->target_framesize, second = m->second * rf;
    double room = second - m->level;
    /* Above 10 fps a frame is a small part of its second: the quantiser
     * moves in small steps there. Below, one frame's quantiser has to
     * answer for a fifth of its second or more. */
    bool fast = m->second > 10;
    if (keyframe) {
        /* A key frame much coarser than the frames before it would have the
         * frames after it bring back all the detail it left out, more than
         * its own share: it stays within a few steps of them. */
        double owed = std::max(m->level, 0.0);
        /* What the bucket has in hand does not let a key frame take more
         * than its second may: a key frame and the least the other frames
         * of its second cost stay within it (a picture that changed after a
         * long flat run would otherwise take a second and a half at once). */
        room = std::min(room, KEY_SECOND * second - owed -
                                  (m->second - 1) * size_at(m, OTHER, m->max_quant));
        int q = quant_for(m, KEY, std::min(m->key_plan - owed, room));
        /* The other frames after it cost what the model has them cost at
         * about its quantiser, not what they cost lately: at a quantiser
         * raised to pay back a debt they cost next to nothing, and the key
         * frame would take the whole second. */
        int k = std::max(m->key_interval, 1), n = m->second;
        double p_at = std::exp(m->lc[OTHER] - log_scale(m, q));
        if (fast && k > 1 && p_at > m->p_size) {
            double slack = k * m->target_framesize - (k - 1) * p_at;
            if (k > n)
                slack = std::min(slack, KEY_SECOND * n * m->target_framesize - (n - 1) * p_at);
            q = std::max(q,
                         quant_for(m, KEY, std::min(std::max(m->key_share, slack) - owed, room)));
        }
        /* Nor much finer than other frames that cost their share: the
         * model's slope does not hold far from where it learnt (a picture's
         * faint noise is coded only below some quantiser), and the frames
         * after it start from its quantiser; no coarser for that than the
         * last key frame, whose other frames may have come down below it. */
        if (fast && m->p_size >= m->target_framesize / 4) {
            int floor = m->last_quant - (m->h264 ? 1 : std::max(1, m->last_quant / 8));
            q = std::max(q, m->key_quant >= 0 ? std::min(floor, m->key_quant) : floor);
        }
        int above = m->h264 ? 3 : std::max(1, m->last_quant / 4);
        return std::min(q, std::max(m->last_quant + above, quant_for(m, KEY, room)));
    }
    double alloc = m->p_plan - (m->level - planned_level(m)) / m->payback;
    int q = quant_for(m, OTHER, std::min(alloc, room));
    /* Other frames come down gently, H.264 a step a frame and MPEG-4 a
     * quarter of its quantiser (more where a frame is a tenth of a second
     * or longer): a model learnt on a scene whose sizes hardly follow the
     * quantiser (or vanish at the top ones) must not drop it to the bottom
     * at once, and a frame below its reference's quantiser brings that
     * reference's detail again. */
    int per_frame = std::max(1, (int)std::lround(10.0 / m->second));
    int step = m->h264 ? (fast ? 1 : 3 * per_frame) : std::max(1, m->last_quant * per_frame / 4);
    /* The frame right after a key frame, below the key frame's quantiser,
     * would bring the detail of the whole picture again. */
    if (fast && m->last_key >= 0 && m->since_key == 0)
        step = 0;
    q = std::max(q, m->last_quant - step);
    /* They go up a few steps a frame while the bucket is near its plan: a
     * scene whose sizes fall off a cliff between two quantisers is held at
     * its edge, not thrown from one side to the other. */
    double ahead = m->level - std::max(planned_level(m), 0.0);
    if (fast && m->h264 && !m->too_big && ahead < 0.25 * second)
        q = std::min(q, m->last_quant + 2);
    return q;
}

void model_start(RcModel *m, int h264, double fps, double framesize, int reaction_delay,
                 int averaging_period, int buffer, int max_quant, int min_quant, int init_quant,
                 int key_interval)
{
    m->h264 = h264;
    m->fps = fps > 0 ? fps : 1.0;
    m->second = std::max(1, (int)std::lround(m->fps));
    m->target_framesize = framesize > 1.0 ? framesize : 1.0;
    m->key_interval = key_interval > 0 ? key_interval : m->second;
    m->max_quant = (int16_t)max_quant;
    m->min_quant = (int16_t)std::min(min_quant, max_quant);
    m->weight = 1.0 / std::max(reaction_delay, 1);
    m->payback = std::clamp(averaging_period, 1, std::max(1, m->second / 2));
    m->credit = std::clamp(buffer, 0, std::max(m->second / 2, 1)) * m->target_framesize;
    int q0 = std::clamp(init_quant, lowest_quant(m), max_quant);
    m->lc[OTHER] = std::log(m->target_framesize) + log_scale(m, q0);
    m->lc[KEY] = m->lc[OTHER] + std::log(3.0);
    m->lc_first = m->lc[OTHER];
    m->p_size = m->target_framesize;
    m->last_key = -1;
    m->key_quant = -1;
    m->last_quant = q0;
    replan(m);
}

void model_update(RcModel *m, int q, int size, int keyframe)
{
    double rf = m->target_framesize;
    if (m->second <= 10) {
        if (keyframe || m->win_left <= 0)
            window_plan(m, keyframe, &m->win_left, &m->win_budget);
        m->win_left--;
        m->win_budget -= size;
    }
    m->level = std::clamp(m->level + size - rf, -m->credit, BUCKET_LIMIT_S * m->second * rf);
    double expected = m->lc[KEY];
    bool known = m->seen & (1 << KEY);
    learn(m, keyframe ? KEY : OTHER, q, size);
    /* A key frame far bigger than expected shows a new picture: the other
     * frames after it are planned from it, not from the old picture (after
     * a long flat run they would come at its quantiser, a second's rate
     * each). */
    if (keyframe && known && m->lc[KEY] > expected + M_LN2)
        scene_changed(m, q, size, 1);
    if (keyframe) {
        /* MPEG-4 learns the interval; one cut short by a key frame asked
         * for out of turn counts half. */
        int interval = m->since_key + 1;
        if (!m->h264 && m->last_key >= 0)
            m->key_interval =
                interval >= m->key_interval ? interval : (m->key_interval + interval + 1) / 2;
        m->last_key = m->since_start;
        m->since_key = 0;
        m->key_size = size;
        m->key_quant = q;
    } else {
        m->since_key++;
        if (!m->h264 && m->since_key >= m->key_interval)
            m->key_interval = m->since_key + 1;
    }
    /* The frame after a key frame refers to it: it starts from the key
     * frame's quantiser, or it brings all the detail the key frame left
     * out. */
    m->last_quant = q;
    m->too_big = 0;
    m->since_start++;
    replan(m);
}

void model_too_big(RcModel *m, int q, int size, int keyframe)
{
    /* The size is a lower bound (the encoder stopped at the slot's end):
     * the picture is taken for twice as big, so that the next try does not
     * creep up on the slot one step at a time. */
    int t = keyframe ? KEY : OTHER;
    double obs = std::log(2.0 * std::max(size, 1)) + log_scale(m, q);
    m->lc[t] = std::max(m->lc[t], obs);
    m->seen |= 1 << t;
    m->too_big = 1;
    double cap = 0.75 * size;
    if (m->frame_cap <= 0 || cap < m->frame_cap)
        m->frame_cap = cap;
    scene_changed(m, q, 2 * size, keyframe);
}

int model_over_budget(RcModel *m, int q, int size, int keyframe)
{
    double rf = m->target_framesize, second = m->second * rf;
    /* What the bucket has in hand does not count here: a second that owes
     * nothing still may not take more than its share. */
    double level = std::max(m->level, 0.0) + size - rf;
    /* A key frame may take the bucket a second and a quarter above the
     * target. An other frame of a quarter second's excess (the picture
     * changed under a low quantiser) may not take it half a second above
     * where the plan has it: a key frame's share is in the plan, a key frame
     * that came out bigger than planned is paid back by the frames after it,
     * not sent again with them, and the frame right after a key frame may
     * bring what the key frame left out: at more than 10 fps whatever that
     * is, at fewer (where a frame is a tenth of its second or more) no more
     * than the key frame itself. */
    bool refines = m->last_key >= 0 && m->since_key == 0 && (size <= m->key_size || m->second > 10);
    bool over = keyframe ? level > BUCKET_TOP_S * second
                         : !refines && size - rf > SURPRISE_S / 2 * second &&
                               level - std::max(planned_level(m), 0.0) > SURPRISE_S * second;
    if (!over)
        return 0;
    /* The picture goes again: its size at q is known exactly, and the
     * frames after it will cost in proportion. */
    int t = keyframe ? KEY : OTHER;
    m->lc[t] = std::log(std::max(size, 1)) + log_scale(m, q);
    m->seen |= 1 << t;
    scene_changed(m, q, size, keyframe);
    return next_quant(m, 1) > q;
}

} // namespace

void rc_start_mpeg4(RateControl *rc, int target, int reaction_delay, int averaging_period,
                    int buffer, float fps, int max_quant, int min_quant, int init_quant)
{
    memset(rc, 0, sizeof *rc);
    rc->target_rate = target;
    rc->averaging_period = averaging_period;
    rc->reaction_delay_factor = reaction_delay;
    rc->buffer = buffer;
    /* The target comes in units of 1024 bit/s and is taken as kbit/s. */
    double framesize = fps > 0 ? target * 125.0 / fps : 1.0;
    model_start(&rc->m, 0, fps, framesize, reaction_delay, averaging_period, buffer, max_quant,
                min_quant, init_quant, 0);
    rc->rtn_quant = rc->cur_quant = rc->m.last_quant;
}

void rc_update_mpeg4(RateControl *rc, int quant, int frame_size, int keyframe)
{
    rc->frames++;
    rc->total_size += frame_size;
    rc->cur_quant = quant;
    model_update(&rc->m, quant, frame_size, keyframe);
    rc->rtn_quant = next_quant(&rc->m, 0);
}

int rc_quant_mpeg4(const RateControl *rc, int keyframe)
{
    if (rc->frames == 0 && !rc->m.seen)
        return rc->rtn_quant;
    return keyframe ? next_quant(&rc->m, 1) : rc->rtn_quant;
}

void rc_too_big_mpeg4(RateControl *rc, int quant, int frame_size, int keyframe)
{
    model_too_big(&rc->m, quant, frame_size, keyframe);
    rc->rtn_quant = next_quant(&rc->m, 0);
}

int rc_over_budget_mpeg4(RateControl *rc, int quant, int frame_size, int keyframe)
{
    return model_over_budget(&rc->m, quant, frame_size, keyframe);
}

void rc_start_h264(RateControl264 *rc, int target, int reaction_delay, int averaging_period,
                   int buffer, int fps, int max_quant, int min_quant, int init_quant, int gop)
{
    memset(rc, 0, sizeof *rc);
    rc->target_rate = target;
    rc->averaging_period = averaging_period;
    rc->reaction_delay_factor = reaction_delay;
    rc->buffer = buffer;
    rc->gop = gop > 0 ? gop : 1;
    double rate = fps > 0 ? fps : 1;
    model_start(&rc->m, 1, rate, target * 0.125 / rate, reaction_delay, averaging_period, buffer,
                max_quant, min_quant, init_quant, rc->gop);
    rc->rtn_quant = rc->cur_quant = rc->m.last_quant;
}

void rc_update_h264(RateControl264 *rc, int quant, int frame_size, int keyframe)
{
    rc->frames++;
    rc->total_size += frame_size;
    rc->cur_quant = quant;
    model_update(&rc->m, quant, frame_size, keyframe);
    rc->rtn_quant = next_quant(&rc->m, 0);
}

int rc_quant_h264(const RateControl264 *rc, int keyframe)
{
    if (rc->frames == 0 && !rc->m.seen)
        return rc->rtn_quant;
    return keyframe ? next_quant(&rc->m, 1) : rc->rtn_quant;
}

void rc_too_big_h264(RateControl264 *rc, int quant, int frame_size, int keyframe)
{
    model_too_big(&rc->m, quant, frame_size, keyframe);
    rc->rtn_quant = next_quant(&rc->m, 0);
}

int rc_over_budget_h264(RateControl264 *rc, int quant, int frame_size, int keyframe)
{
    return model_over_budget(&rc->m, quant, frame_size, keyframe);
}
