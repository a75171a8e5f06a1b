// What the MPEG-4 and H.264 encoder tests share: a stream profile, a test
// picture whose stripes move with k, and the per-frame quantisers an encoder
// simulator wrote to its request log.
#pragma once

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <avparam/param.h>
#include <avpump/encoder.h>
#include <cam_test/root.h>

namespace enc_test
{

/* A streamed profile of codec enc, its live settings equal to the stored ones. */
inline ProfileParam profile(int enc, int w, int h, int fps = 30, int gop = 30, int vbr = 0,
                            int quality = 50)
{
    ProfileParam p = {};
    p.vbr = vbr;
    p.bps = p.live_bps = 512 * 1024;
    p.fps = p.live_fps = fps;
    p.gop = gop;
    p.quality = p.live_quality = quality;
    p.enc = enc;
    p.width = w;
    p.height = h;
    p.enabled = 1;
    p.outputs = OUTPUT_STREAM;
    return p;
}

/* A w x h I420 picture: a luma ramp crossed by stripes that move 8 pixels
 * with each step of k, on grey chroma. */
struct Picture {
    std::vector<uint8_t> data;
    VideoPicture pic = {};
    Picture(int w, int h, int k)
    {
        data.resize((size_t)w * h * 3 / 2, 128);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                data[(size_t)y * w + x] = (uint8_t)(x * 2 + y + ((x + 8 * k) / 8 % 2) * 90);
        pic.y = data.data();
        pic.u = pic.y + (size_t)w * h;
        pic.v = pic.u + (size_t)w * h / 4;
        pic.width16 = w;
        pic.height16 = h;
    }
};

/* The quantisers a simulator logged, frame by frame: log is its request log
 * under the root ("/sim/fenc.log"), key the field's name ("q", "qp"). */
inline std::vector<int> logged_quants(const cam_test::TempRoot &root, const std::string &log,
                                      const std::string &key)
{
    std::vector<int> q;
    std::istringstream in(cam_test::read_file(root.path(log)));
    std::regex re("^frame \\d+ " + key + "=(\\d+) ");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, re))
            q.push_back(std::stoi(m[1]));
    return q;
}

} // namespace enc_test
