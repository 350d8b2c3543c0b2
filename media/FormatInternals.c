/*
 * Exposes libavformat's private pts-info setter through a plain C function.
 */
#include "libavformat/internal.h"

#include "media/FormatInternals.h"

void lumevo_set_pts_info(AVStream *st, int pts_wrap_bits, unsigned int pts_num, unsigned int pts_den)
{
    avpriv_set_pts_info(st, pts_wrap_bits, pts_num, pts_den);
}
