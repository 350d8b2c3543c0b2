/* libavformat's internal helpers that our C++ input formats need; its
 * public headers do not offer them. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct AVStream;

/* avpriv_set_pts_info: the stream's time base and timestamp width. */
void lumevo_set_pts_info(struct AVStream *st, int pts_wrap_bits, unsigned int pts_num, unsigned int pts_den);

#ifdef __cplusplus
}
#endif
