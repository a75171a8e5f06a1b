// cam_test::start_camera judged on what run-camera says, with a stand-in
// that says it (run through start_camera's command prefix) in place of the
// camera.
#include "cam_test/camera_env.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(StartCamera, UpOnlyOnceItsOwnClientPlayed)
{
    struct Case {
        const char *said; /* printf text of the stand-in */
        bool up;
    } cases[] = {
        {"checked rtsp://127.0.0.1:1/h264/media.amp: h264,640,480\\nwatch with: ffplay x\\n", true},
        {"camera root: x\\nchecked rtsp://127.0.0.1:1/h264/media.amp: h264,640,480\\n"
         "watch with: ffplay x\\n",
         true},
        {"run-camera: rtsp://127.0.0.1:1/h264/media.amp does not play yet: refused\\n"
         "watch with: ffplay x\\n",
         false},
        {"camera root: x\\n", false},
    };
    for (const Case &c : cases) {
        cam_test::TempRoot root;
        cam_test::Child camera;
        bool up = cam_test::start_camera(
            root, {}, {}, &camera,
            {"sh", "-c", std::string("printf '") + c.said + "'; exec sleep 60", "sh"}, 3000);
        EXPECT_EQ(up, c.up) << c.said;
        cam_test::stop_camera(&camera, 5000);
    }
}

} // namespace
