/*
 * The "ass_old" filter: draws the subtitles of one file onto the video.
 * ASS and SSA scripts are rendered from libass's own track; every other
 * format is read by Lumevo's subtitle-file reader and handed to libass as a
 * track with one default style.
 */
#include <ass/ass.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "libavutil/avstring.h"
#include "libavutil/mem.h"
#include "libavutil/opt.h"
#include "libavutil/pixdesc.h"
#include "avfilter.h"
#include "drawutils.h"
#include "formats.h"
#include "internal.h"
#include "video.h"

#include "lumevo_subreader.h"

/* Per-instance state. The three option strings come from the AVOption table. The libass library,
   renderer and track are made in config_input and freed in uninit. uninit also frees subs, the
   reader's result, which is kept for the instance's lifetime even when libass reads the file
   itself. */
typedef struct AssOldContext {
    const AVClass *class;
    ASS_Library *library;
    ASS_Renderer *renderer;
    ASS_Track *track;
    SubFile *subs;
    int margin;
    char *filename;
    char *font;
    char *color;
    const char *charset;
    int frame_w, frame_h;
    int chroma_shift_y;
    int chroma_shift_x;
} AssOldContext;

/* The look of a track built from the subtitle-file reader's entries. */
typedef struct AssOldStyleSettings {
    /* font_scale is a percentage of the track's PlayResY, raised further by autoscale_mode; see
       style_font_size. */
    float font_scale;
    int autoscale_mode;
    const char *outline_colour;
    const char *style_file;
} AssOldStyleSettings;

/* With outline_colour NULL the outline colour is 0, and with style_file NULL build_track reads no
   style file. */
static const AssOldStyleSettings ass_old_style_settings = {
    .font_scale = 3.5f,
    .autoscale_mode = 3,
    .outline_colour = NULL,
    .style_file = NULL,
};

#define OFFSET(x) offsetof(AssOldContext, x)
#define FLAGS AV_OPT_FLAG_FILTERING_PARAM | AV_OPT_FLAG_VIDEO_PARAM

/* None of the three options has a default, and init fails when any of them is missing. */
static const AVOption ass_old_options[] = {
    { "filename", "set the filename of file to read", OFFSET(filename), AV_OPT_TYPE_STRING, { .str = NULL }, 0, 0, FLAGS, NULL },
    { "font", "set the filename of font file to read", OFFSET(font), AV_OPT_TYPE_STRING, { .str = NULL }, 0, 0, FLAGS, NULL },
    { "color", "set the color", OFFSET(color), AV_OPT_TYPE_STRING, { .str = NULL }, 0, 0, FLAGS, NULL },
    { 0 }
};

AVFILTER_DEFINE_CLASS(ass_old);

/* margin and charset are fixed here, not options. A missing option returns EINVAL before anything
   is allocated. */
static av_cold int ass_old_init(AVFilterContext *ctx)
{
    AssOldContext *s = ctx->priv;

    s->margin = 10;
    s->charset = "utf-8";
    if (!s->filename) {
        av_log(ctx, AV_LOG_ERROR, "No filename provided!\n");
        return AVERROR(EINVAL);
    }
    if (!s->font) {
        av_log(ctx, AV_LOG_ERROR, "No font filename provided!\n");
        return AVERROR(EINVAL);
    }
    if (!s->color) {
        av_log(ctx, AV_LOG_ERROR, "No color provided!\n");
        return AVERROR(EINVAL);
    }
    av_log(ctx, AV_LOG_INFO, "file:%s font:%s\n", s->filename, s->font);
    return 0;
}

/* 8-bit Y, U and V in planes 0, 1 and 2. */
static int is_planar_yuv8(enum AVPixelFormat format)
{
    /* Accepts formats such as yuv420p. Rejects nv12, whose U and V share plane 1, and any format
       deeper than 8 bits. So blend_image can address every sample as one byte at plane c, row
       times linesize plus column. */
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
    if (!desc || desc->nb_components < 3 || (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL |
                                                            AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL)))
        return 0;
    for (int c = 0; c < 3; c++)
        if (desc->comp[c].plane != c || desc->comp[c].depth != 8 || desc->comp[c].step != 1 ||
            desc->comp[c].shift || desc->comp[c].offset)
            return 0;
    return 1;
}

static int ass_old_query_formats(AVFilterContext *ctx)
{
    /* Starts from drawutils' list and keeps only the planar 8-bit YUV formats; the loop stops at
       the first failed add. */
    AVFilterFormats *all = ff_draw_supported_pixel_formats(0), *planar = NULL;
    int ret = 0;
    if (!all)
        return AVERROR(ENOMEM);
    for (unsigned i = 0; i < all->nb_formats && ret >= 0; i++)
        if (is_planar_yuv8(all->formats[i]))
            ret = ff_add_format(&planar, all->formats[i]);
    /* Both lists are freed by hand, array first, then struct; only planar is handed on, to
       ff_set_common_formats. */
    av_freep(&all->formats);
    av_freep(&all);
    if (ret < 0) {
        if (planar) {
            av_freep(&planar->formats);
            av_freep(&planar);
        }
        return ret;
    }
    return ff_set_common_formats(ctx, planar);
}

/* With the fixed settings, PlayResY 288 × 3.5 / 100 = 10.08, and autoscale_mode 3 multiplies that
   by 1.4 to give 14.112. Mode 2 would give 13.104, and any other mode leaves 10.08. */
static double style_font_size(const ASS_Track *track)
{
    double size = (float)track->PlayResY * ass_old_style_settings.font_scale;
    size /= 100.0;
    if (ass_old_style_settings.autoscale_mode == 2)
        size *= 1.3;
    else if (ass_old_style_settings.autoscale_mode == 3)
        size *= 1.4;
    return size;
}

static int set_default_style(AssOldContext *s, ASS_Style *style)
{
    const char *outline = ass_old_style_settings.outline_colour;
    /* strtoul with base 16 takes the color option as hex RRGGBBAA, an optional 0x prefix included.
       Text with no hex digits gives 0, which is opaque black. */
    uint32_t color = (uint32_t)strtoul(s->color, NULL, 16);

    free(style->Name);
    free(style->FontName);
    /* Zeroing after freeing the two strings leaves every field not set below at 0. The track's
       PlayResY must already be set, because FontSize derives from it. */
    memset(style, 0, sizeof(*style));
    /* libass frees these with free() */
    style->Name = strdup("Default");
    style->FontName = strdup("Arial");
    /* On failure, whichever string was duplicated stays in the style and is freed with the track. */
    if (!style->Name || !style->FontName)
        return AVERROR(ENOMEM);
    style->FontSize = style_font_size(s->track);
    style->PrimaryColour = style->SecondaryColour = color;
    style->OutlineColour = outline ? (uint32_t)strtoul(outline, NULL, 16) : 0;
    style->BackColour = 0;
    style->BorderStyle = 1;
    style->Outline = 2.0;
    style->Shadow = 0;
    style->Alignment = 2;
    style->MarginL = 10;
    style->MarginR = 10;
    style->MarginV = 5;
    style->ScaleX = 1.0;
    style->ScaleY = 1.0;
    style->treat_fontname_as_pattern = 1;
    return 0;
}

/* size starts at 7: six characters for an alignment tag such as {\an8}, plus the terminator. Each
   line adds its length plus 2 for its \N separator. Example: alignment 8 with lines "Hi" and
   "there" gives size 18 and writes "{\an8}Hi\Nthere\N" (17 characters). The last \N is then cut at
   len - 2, leaving "{\an8}Hi\Nthere". */
static char *event_text(const SubEntry *e)
{
    size_t size = 7, len = 0;
    char *text;
    for (int l = 0; l < e->lines; l++)
        size += strlen(e->text[l]) + 2;
    if (!(text = av_malloc(size)))
        return NULL;
    text[0] = 0;
    if (e->alignment)
        len += snprintf(text, size, "{\\an%d}", e->alignment);
    for (int l = 0; l < e->lines; l++)
        len += snprintf(text + len, size - len, "%s\\N", e->text[l]);
    /* With no lines nothing follows the tag, so nothing is cut; the text is then empty or only the
       tag. */
    if (e->lines)
        text[len - 2] = 0;
    return text;
}

/* Takes ten times a frame number, as add_events makes it, and yields milliseconds at 24 frames per
   second. Frame 48 becomes 480, then 480 × 100 / 24 = 2000 ms. Results beyond the int64_t range
   are clamped. */
static int64_t frames_to_ms(int64_t t)
{
    double ms = t * (100.0 / 24.0);
    if (ms >= 9.2e18)
        return INT64_MAX;
    if (ms <= -9.2e18)
        return INT64_MIN;
    return (int64_t)ms;
}

static int add_events(AssOldContext *s)
{
    ASS_Track *track = s->track;
    for (int i = 0; i < s->subs->count; i++) {
        const SubEntry *e = &s->subs->entries[i];
        int id = ass_alloc_event(track), duplicate = 0;
        ASS_Event *event;
        char *text;
        if (id < 0)
            return AVERROR(ENOMEM);
        event = &track->events[id];
        /* Multiplying by 10 turns hundredths of a second into libass's milliseconds, so 250
           becomes 2500 ms. For a frame-based file this is an intermediate value that frames_to_ms
           finishes. */
        event->Start = (int64_t)(e->start * 10);
        event->Duration = (int64_t)((e->end - e->start) * 10);
        event->Style = 0;
        if (!(text = event_text(e)))
            return AVERROR(ENOMEM);
        /* libass releases event text with free(), so the av_malloc'd text is copied with strdup
           and then freed here. */
        event->Text = strdup(text);
        av_free(text);
        if (!event->Text)
            return AVERROR(ENOMEM);
        /* Earlier events hold milliseconds: compare in that unit. */
        if (!s->subs->time_based) {
            event->Start = frames_to_ms(event->Start);
            event->Duration = frames_to_ms(event->Duration);
        }
        /* Each new event is compared with every event kept before it, and a match on start,
           duration and text drops it. Since id is the last event allocated, freeing it and taking
           one from n_events leaves the track as it was before. */
        for (int j = 0; j < id && !duplicate; j++) {
            const ASS_Event *other = &track->events[j];
            duplicate = other->Start == event->Start && other->Duration == event->Duration &&
                        !strcmp(other->Text, event->Text);
        }
        if (duplicate) {
            ass_free_event(track, id);
            track->n_events--;
        }
    }
    return 0;
}

static int build_track(AssOldContext *s)
{
    /* The track is stored in s->track at once, so uninit frees it if a later step fails. */
    ASS_Track *track = ass_new_track(s->library);
    int ret;
    if (!track)
        return AVERROR(ENOMEM);
    s->track = track;
    track->track_type = TRACK_TYPE_ASS;
    track->Timer = 100.0;
    /* PlayResY must be set before the default style, whose font size is derived from it. */
    track->PlayResY = 288;
    track->WrapStyle = 0;
    if (ass_old_style_settings.style_file)
        ass_read_styles(track, (char *)ass_old_style_settings.style_file, (char *)s->charset);
    /* libass gives a new track a "Default" style of its own: that one is
     * the default style, so it gets our look. */
    if (track->n_styles == 0 && ass_alloc_style(track) < 0)
        return AVERROR(ENOMEM);
    /* Uses the track's default_style index when it is within n_styles, otherwise style 0. */
    if ((ret = set_default_style(s, &track->styles[track->default_style < track->n_styles ? track->default_style : 0])) < 0)
        return ret;
    ass_process_force_style(track);
    free(track->name);
    /* Copied with strdup because the track is released with free(); NULL when the reader gave no
       file name. */
    track->name = s->subs->file_name ? strdup(s->subs->file_name) : NULL;
    return add_events(s);
}

static int ass_old_config_input(AVFilterLink *inlink)
{
    AssOldContext *s = inlink->dst->priv;
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(inlink->format);
    int ret;

    s->frame_w = inlink->w;
    s->frame_h = inlink->h;
    if (!(s->library = ass_library_init())) {
        av_log(NULL, AV_LOG_ERROR, "ass_library_init() failed!\n");
        return AVERROR(EINVAL);
    }
    /* Empty font directory, and fonts embedded in a script are extracted. s->font is the default
       font file handed to ass_set_fonts below. */
    ass_set_fonts_dir(s->library, "");
    ass_set_extract_fonts(s->library, 1);
    ass_set_style_overrides(s->library, NULL);
    if (!(s->renderer = ass_renderer_init(s->library))) {
        av_log(NULL, AV_LOG_ERROR, "ass_renderer_init() failed!\n");
        return AVERROR(EINVAL);
    }
    /* The renderer covers the link's frame size, with the fixed 10-pixel margin on every side, and
       may place text in those margins. */
    ass_set_frame_size(s->renderer, s->frame_w, s->frame_h);
    ass_set_margins(s->renderer, s->margin, s->margin, s->margin, s->margin);
    ass_set_use_margins(s->renderer, 1);
    ass_set_font_scale(s->renderer, 1.0);
    ass_set_fonts(s->renderer, s->font, "Arial", 0, NULL, 0);

    /* 24 fps is the rate that frames_to_ms assumes for frame-based files. A reader failure is only
       logged: ass_read_file is still tried on every file, and its own track is used whenever it
       reads one. */
    s->subs = sub_read(s->filename, 24.0f);
    if (s->subs)
        av_log(NULL, AV_LOG_INFO, "Successfully read subtitle file with sub_read()\n");
    else
        av_log(NULL, AV_LOG_ERROR, "Failed to read subtitle file with sub_read()\n");

    /* The reader's entries become a track only when libass cannot read the file; if both fail,
       configuration ends with AVERROR_INVALIDDATA. */
    s->track = ass_read_file(s->library, s->filename, (char *)s->charset);
    if (!s->track) {
        if (!s->subs) {
            av_log(NULL, AV_LOG_ERROR, "Failed to read subtitle file %s with ass_read_file()!\n", s->filename);
            return AVERROR_INVALIDDATA;
        }
        if ((ret = build_track(s)) < 0)
            return ret;
    }

    /* Example: yuv420p gives 1 and 1, so luma pixel (fx, fy) blends into chroma sample (fx >> 1,
       fy >> 1). */
    s->chroma_shift_x = desc->log2_chroma_w;
    s->chroma_shift_y = desc->log2_chroma_h;
    return 0;
}

/* libass colours are RRGGBBAA, AA the transparency. */
static void blend_image(AssOldContext *s, AVFrame *frame, const ASS_Image *img)
{
    /* Integer studio-range BT.601 conversion scaled by 1024. For white (255, 255, 255), y = (879 ×
       255 >> 10) + 16 = 234, and u and v are both 128. */
    const int r = img->color >> 24, g = (img->color >> 16) & 0xFF, b = (img->color >> 8) & 0xFF;
    /* AA is transparency, so alpha 255 is opaque. Per pixel it is scaled by the bitmap's coverage:
       alpha 255 with coverage 128 gives a = 128, and y becomes (128 × y + 127 × old) / 255. */
    const int alpha = 255 - (img->color & 0xFF);
    const int y = ((263 * r + 516 * g + 100 * b) >> 10) + 16;
    const int u = ((450 * b - 152 * r - 298 * g) >> 10) + 128;
    const int v = ((450 * r - 376 * g - 73 * b) >> 10) + 128;
    /* The link may announce a wider picture than the frame holds. */
    const int width = frame->width, height = frame->height;

    /* Rows past the frame's bottom end the loop and rows above its top are skipped; columns are
       clipped the same way below. */
    for (int i = 0; i < img->h && img->dst_y + i < height; i++) {
        const int fy = img->dst_y + i, cy = fy >> s->chroma_shift_y;
        const uint8_t *coverage = img->bitmap + (ptrdiff_t)i * img->stride;
        uint8_t *py = frame->data[0] + (ptrdiff_t)fy * frame->linesize[0];
        uint8_t *pu = frame->data[1] + (ptrdiff_t)cy * frame->linesize[1];
        uint8_t *pv = frame->data[2] + (ptrdiff_t)cy * frame->linesize[2];
        if (fy < 0)
            continue;
        for (int j = 0; j < img->w && img->dst_x + j < width; j++) {
            const int fx = img->dst_x + j, cx = fx >> s->chroma_shift_x;
            const int a = alpha * coverage[j] / 255;
            if (fx < 0 || !a)
                continue;
            py[fx] = (a * y + (255 - a) * py[fx]) / 255;
            pu[cx] = (a * u + (255 - a) * pu[cx]) / 255;
            pv[cx] = (a * v + (255 - a) * pv[cx]) / 255;
        }
    }
}

/* Example: time base 1/25 with pts 50 gives 2000 ms. Values outside the int64_t range are clamped,
   and NaN gives INT64_MIN because both comparisons fail. */
static long long render_time(AVRational time_base, int64_t pts)
{
    double ms = (double)time_base.num / time_base.den * pts * 1000.0;
    if (!(ms > -9.2e18 && ms < 9.2e18))
        return ms > 0 ? INT64_MAX : INT64_MIN;
    return (long long)ms;
}

static int ass_old_filter_frame(AVFilterLink *inlink, AVFrame *frame)
{
    AVFilterContext *ctx = inlink->dst;
    AssOldContext *s = ctx->priv;
    /* Each returned image is one colour's coverage bitmap. They are blended in list order and
       zero-size ones are skipped. The frame is written in place; the input pad's needs_writable
       asks the framework for a writable frame. */
    const ASS_Image *img = ass_render_frame(s->renderer, s->track, render_time(inlink->time_base, frame->pts), NULL);

    for (; img; img = img->next)
        if (img->w > 0 && img->h > 0)
            blend_image(s, frame, img);
    return ff_filter_frame(ctx->outputs[0], frame);
}

static av_cold void ass_old_uninit(AVFilterContext *ctx)
{
    /* Track and renderer are freed before the library that made them, and the pointers are cleared
       afterwards. */
    AssOldContext *s = ctx->priv;
    if (s->track)
        ass_free_track(s->track);
    if (s->renderer)
        ass_renderer_done(s->renderer);
    if (s->library)
        ass_library_done(s->library);
    s->track = NULL;
    s->renderer = NULL;
    s->library = NULL;
    sub_free(&s->subs);
}

/* needs_writable is set because blend_image changes the frame's pixels. */
static const AVFilterPad ass_old_inputs[] = {
    {
        .name = "default",
        .type = AVMEDIA_TYPE_VIDEO,
        .get_video_buffer = ff_null_get_video_buffer,
        .filter_frame = ass_old_filter_frame,
        .config_props = ass_old_config_input,
        .needs_writable = 1,
    },
    { 0 }
};

static const AVFilterPad ass_old_outputs[] = {
    {
        .name = "default",
        .type = AVMEDIA_TYPE_VIDEO,
    },
    { 0 }
};

AVFilter ff_vf_ass_old = {
    .name = "ass_old",
    .description = NULL_IF_CONFIG_SMALL("Render subtitles onto input video using the libass library."),
    .priv_size = sizeof(AssOldContext),
    .priv_class = &ass_old_class,
    .init = ass_old_init,
    .uninit = ass_old_uninit,
    .query_formats = ass_old_query_formats,
    .inputs = ass_old_inputs,
    .outputs = ass_old_outputs,
};
