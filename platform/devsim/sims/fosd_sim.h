// Between the on-screen display simulator and the capture simulator of the
// same process: the capture side stamps the overlay of its paired input into
// each frame it makes.
#pragma once

#include <stdint.h>

/* Stamps window 0 of /dev/fosd<devno> (1 or 3) into an I420 raster picture
 * of w x h; nothing for other numbers or while the window is off. */
void fosd_composite(int devno, uint8_t *pic, int w, int h);

/* The pixel rectangle window 0 of /dev/fosd<devno> covers: 1, or 0 while
 * nothing is shown. */
int fosd_window_rect(int devno, int *x, int *y, int *w, int *h);
