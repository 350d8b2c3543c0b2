#include <cmath>

#include "player/Decoder.h"
#include "player/Threads.h"

void TAVSubtitleThread::Execute()
{
    NameThreadForDebugging("lumevo-subtitle");
    TSubtitleChain& s = FPlayer->FSubtitle;
    for (;;) {
        TVideoFrame* sp = s.subpq->peek_writable();
        if (!sp)
            return;
        const int got = s.subdec->decode_frame(nullptr, &sp->sub);
        if (got < 0)
            return;
        if (got == 0)
            continue; // the same free slot is taken again
        sp->pts = sp->sub.pts != AV_NOPTS_VALUE ? sp->sub.pts / 1000000.0 : 0;
        sp->serial = s.subdec->pkt_serial;
        sp->width = s.subdec->avctx->width;
        sp->height = s.subdec->avctx->height;
        s.subpq->push();
    }
}

void TSubtitleChain::DrainSubtitleQueue()
{
    if (!subpq)
        return;
    TFrameQueue::TReadGuard guard(*subpq);
    while (subpq->nb_remaining() > 0)
        subpq->next();
}

void TAVPlayer::DoSubtitle(const std::string& Text, const std::string& Ass)
{
    if (OnSubtitle)
        OnSubtitle(this, Text, Ass);
}

// The subtitle at the head of the queue, once begun, goes with the picture of
// slot vp: a bitmap into its pixels, a text to OnSubtitle. It stays queued and
// applies again at every pass until it expires.
void TSubtitleChain::ShowSubtitle(TVideoFrame* vp)
{
    if (!FStream || !subpq)
        return;
    TFrameQueue::TReadGuard reading(*subpq);
    if (subpq->nb_remaining() == 0)
        return;
    const TVideoFrame* sp = subpq->peek();
    // On the decoded time line: at other speeds than 1 the pictures' own
    // times are the filters'.
    if (std::isnan(vp->pts) || !(vp->decoded_pts >= sp->pts + sp->sub.start_display_time / 1000.0))
        return; // not begun, or a picture without a time
    const AVSubtitle& sub = sp->sub;
    if (sub.format == 0) {
        if (!vp->bmp)
            return; // presented and released already
        for (unsigned i = 0; i < sub.num_rects; i++)
            BlendSubtitleRect(vp, sub.rects[i]);
    } else {
        for (unsigned i = 0; i < sub.num_rects; i++) {
            const AVSubtitleRect* rect = sub.rects[i];
            P.DoSubtitle(rect->text ? rect->text : "", rect->ass ? rect->ass : "");
        }
    }
}

// Drops the subtitles that are over at the picture vp, which the video clock
// has just been set to: of data from before a seek or switch, past their
// end, or followed by one that has begun. The picture's decoded time is the
// clock's at 1x and stays on the subtitles' time line at other speeds.
void TSubtitleChain::ExpireSubtitles(const TVideoFrame* vp)
{
    if (!subpq)
        return;
    TFrameQueue::TReadGuard reading(*subpq);
    const double now = vp->decoded_pts;
    while (subpq->nb_remaining() > 0) {
        const TVideoFrame* sp = subpq->peek();
        const TVideoFrame* sp2 = subpq->nb_remaining() > 1 ? subpq->peek_next() : nullptr;
        if (sp->serial != FSubtitleQ->Serial() || now > sp->pts + sp->sub.end_display_time / 1000.0 ||
            (sp2 && now > sp2->pts + sp2->sub.start_display_time / 1000.0))
            subpq->next();
        else
            break;
    }
}

TSubtitleChain::TPaletteEntry TSubtitleChain::PaletteLookup(uint8_t Index, const uint32_t* Palette)
{
    const uint32_t entry = Palette[Index];
    return {static_cast<uint8_t>(entry >> 24), static_cast<uint8_t>(entry >> 16), static_cast<uint8_t>(entry >> 8),
            static_cast<uint8_t>(entry)};
}

int TSubtitleChain::BlendComponent(int Alpha, int Old, int New, int Shift)
{
    return ((Old << Shift) * (255 - Alpha) + Alpha * New) / (255 << Shift);
}

// The rectangle goes at its own place, in picture pixels, moved inside the
// picture or cut to it, never scaled. The picture is addressed by its own
// size and line size, which need not be the slot's or the graph's: an RGBA
// source, a rotation, a size change with pictures queued. Only RGBA pictures
// take a bitmap; the alpha bytes stay.
void TSubtitleChain::BlendSubtitleRect(TVideoFrame* vp, const AVSubtitleRect* Rect)
{
    AVFrame* pic = vp->bmp;
    if (!pic || pic->format != AV_PIX_FMT_RGBA || !pic->data[0] || !Rect || Rect->type != SUBTITLE_BITMAP ||
        !Rect->data[0] || !Rect->data[1] || Rect->linesize[0] < Rect->w)
        return;
    // The picture's buffer may be shared, with the decoder's reference frames
    // among others: the subtitle goes into a copy of its own then.
    if (av_frame_make_writable(pic) < 0)
        return;
    const int w = ClampInt(Rect->w, 0, pic->width);
    const int h = ClampInt(Rect->h, 0, pic->height);
    const int x = ClampInt(Rect->x, 0, pic->width - w);
    const int y = ClampInt(Rect->y, 0, pic->height - h);
    const auto* palette = reinterpret_cast<const uint32_t*>(Rect->data[1]);
    for (int row = 0; row < h; row++) {
        const uint8_t* src = Rect->data[0] + static_cast<ptrdiff_t>(row) * Rect->linesize[0];
        uint8_t* dst = pic->data[0] + static_cast<ptrdiff_t>(y + row) * pic->linesize[0] + 4 * x;
        for (int col = 0; col < w; col++, src++, dst += 4) {
            const TPaletteEntry c = PaletteLookup(*src, palette);
            if (c.alpha == 0)
                continue;
            dst[0] = static_cast<uint8_t>(BlendComponent(c.alpha, dst[0], c.red, 0));
            dst[1] = static_cast<uint8_t>(BlendComponent(c.alpha, dst[1], c.green, 0));
            dst[2] = static_cast<uint8_t>(BlendComponent(c.alpha, dst[2], c.blue, 0));
        }
    }
}
