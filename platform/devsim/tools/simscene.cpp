// simscene: steers the scene of the simulated capture inputs from the shell.
//
//   simscene [-r] KEY=VALUE ...   merge the settings into the scene
//                                 (-r: start from the defaults)
//   simscene                      print the scene
//
// Keys: level, box (0/1), box_level, box_size, box_speed, box_area=L,T,R,B
// (percent), noise, fps, max=WxH, step_level, step_frames, file=PATH.
// Examples: a flat picture "simscene -r box=0 level=128"; a box moving in the
// left half "simscene box=1 box_area=0,0,50,100"; a brightness step after
// 30 frames "simscene step_level=220 step_frames=30".
#include <cstdio>
#include <cstring>
#include <string>

#include <devsim/devsim.h>
#include <devsim/devsim_scene.h>

int main(int argc, char **argv)
{
    int reset = 0, first = 1;
    if (argc > 1 && !strcmp(argv[1], "-r")) {
        reset = 1;
        first = 2;
    }
    if (argc > first && argv[first][0] == '-') {
        fprintf(stderr, "usage: simscene [-r] KEY=VALUE ...\n");
        return 2;
    }
    std::string settings;
    for (int i = first; i < argc; i++)
        settings += std::string(argv[i]) + "\n";
    if (argc > first || reset) {
        if (devsim_scene_set(settings.c_str(), reset) != 0) {
            fprintf(stderr, "simscene: unknown setting or scene not writable\n");
            return 1;
        }
        return 0;
    }
    char dir[512];
    if (devsim_state_dir("capture", dir, sizeof dir) < 0)
        return 1;
    FILE *f = fopen((std::string(dir) + "/scene").c_str(), "r");
    if (!f)
        return 0; /* no file: the defaults */
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        fwrite(buf, 1, n, stdout);
    fclose(f);
    return 0;
}
