// The scene of the simulated capture inputs, steered from a test or the
// shell (simscene): a background level, a moving box inside an area, noise,
// a step in brightness, or the frames of a raw file. The settings live in
// $CAM_ROOT/sim/capture/scene (one key=value a line); the inputs read it
// again on the next frame after it changed.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Merges settings ("key=value" items separated by blanks or line ends) into
 * the scene file, which is replaced whole so that no frame sees half of it.
 * With reset set the settings start from the defaults instead of the file.
 * 0, or -1 (nothing written) for an unknown key or an item without "=". */
int devsim_scene_set(const char *settings, int reset);

#ifdef __cplusplus
}
#endif
