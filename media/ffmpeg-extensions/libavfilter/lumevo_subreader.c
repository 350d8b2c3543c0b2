/*
 * Lumevo's subtitle-file reader: finds the format of a text subtitle file,
 * reads it entry by entry through the format's line reader, recodes the text,
 * repairs missing and overlapping times and, for "ssa" and "jacosub", merges
 * overlapping entries so that they are shown together.
 */
#include <iconv.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include "libavutil/avstring.h"
#include "libavutil/common.h"
#include "libavutil/mem.h"
#include "libavutil/thread.h"

#include "lumevo_subreader_internal.h"

SubReaderSettings sub_reader_settings = {
    .overlap_mode = 1,
    .source_charset = NULL,
    .no_text_processing = 0,
    .subtitle_fps = 0.0f,
    .sami_slack_time = 20000,
};

int detected_format = -1;
float mpsub_time_factor = 1.0f;

enum {
    FORMAT_MICRODVD = 0, FORMAT_SUBRIP = 1, FORMAT_SUBVIEWER = 2, FORMAT_SAMI = 3, FORMAT_VPLAYER = 4,
    FORMAT_RT = 5, FORMAT_SSA = 6, FORMAT_PJS = 7, FORMAT_MPSUB = 8, FORMAT_AQT = 9,
    FORMAT_SUBVIEWER2 = 10, FORMAT_SUBRIP09 = 11, FORMAT_JACOSUB = 12, FORMAT_MPL2 = 13,
};

/* The reader's module state is shared by every read: one at a time. */
static AVMutex sub_read_lock = AV_MUTEX_INITIALIZER;
static iconv_t converter = (iconv_t)-1;

/* Finds the format from the first 100 lines; the file is rewound. */
static int detect_format(FILE *file, int *time_based)
{
    char line[SUB_LINE_SIZE], s[SUB_LINE_SIZE], c;
    int i, j, k;
    int format = -1;

    for (int n = 0; n < 100 && format < 0 && fgets(line, sizeof(line), file); n++) {
        *time_based = 1;
        if (sscanf(line, "{%d}{%d}", &i, &j) == 2 || sscanf(line, "{%d}{}", &i) == 1) {
            format = FORMAT_MICRODVD;
            *time_based = 0;
        } else if (sscanf(line, "[%d][%d]", &i, &j) == 2) {
            format = FORMAT_MPL2;
        } else if (sscanf(line, "%d:%d:%d.%d,%d:%d:%d.%d", &i, &i, &i, &i, &i, &i, &i, &i) == 8) {
            format = FORMAT_SUBRIP;
        } else if (sscanf(line, "%d:%d:%d%999[,.:]%d --> %d:%d:%d%999[,.:]%d",
                          &i, &i, &i, s, &i, &i, &i, &i, s, &i) == 10) {
            format = FORMAT_SUBVIEWER;
        } else if (sscanf(line, "{T %d:%d:%d:%d", &i, &i, &i, &i) == 4) {
            format = FORMAT_SUBVIEWER2;
        } else if (strstr(line, "<SAMI>")) {
            format = FORMAT_SAMI;
        } else if (sscanf(line, "%d:%d:%d.%d %d:%d:%d.%d", &i, &i, &i, &i, &i, &i, &i, &i) == 8 ||
                   sscanf(line, "@%d @%d", &i, &j) == 2) {
            format = FORMAT_JACOSUB;
        } else if (sscanf(line, "%d:%d:%d:", &i, &j, &k) == 3 || sscanf(line, "%d:%d:%d ", &i, &j, &k) == 3) {
            format = FORMAT_VPLAYER;
        } else if (line[0] == '<') {
            format = FORMAT_RT;
        } else if (!memcmp(line, "Dialogue: Marked", 16) || !memcmp(line, "Dialogue: ", 10)) {
            format = FORMAT_SSA;
        } else if (sscanf(line, "%d,%d,\"%c", &i, &j, &c) == 3) {
            format = FORMAT_PJS;
        } else if (sscanf(line, "FORMAT=%d", &i) == 1) {
            format = FORMAT_MPSUB;
            *time_based = 0;
        } else if (sscanf(line, "FORMAT=TIM%c", &c) == 1 && c == 'E') {
            format = FORMAT_MPSUB;
        } else if (strstr(line, "-->>")) {
            format = FORMAT_AQT;
            *time_based = 0;
        } else if (sscanf(line, "[%d:%d:%d]", &i, &j, &k) == 3) {
            format = FORMAT_SUBRIP09;
        }
    }
    rewind(file);
    return format;
}

static int is_utf8_name(const char *name)
{
    size_t len = strlen(name);
    static const char *const suffixes[] = { ".utf-8", ".utf8", ".utf" };
    if (len < 5)
        return 0;
    for (size_t i = 0; i < FF_ARRAY_ELEMS(suffixes); i++) {
        size_t n = strlen(suffixes[i]);
        if (len >= n && !av_strcasecmp(name + len - n, suffixes[i]))
            return 1;
    }
    return 0;
}

SubEntry *subtitle_recode(SubEntry *entry)
{
    if (converter == (iconv_t)-1 || !entry->lines)
        return entry;
    for (int l = entry->lines - 1; l >= 0; l--) {
        char *in = entry->text[l], *out, *buf;
        size_t in_left = strlen(in), size = in_left * 4 + 1, out_left = size;
        if (!(buf = av_malloc(size)))
            continue;
        out = buf;
        if (iconv(converter, &in, &in_left, &out, &out_left) == (size_t)-1 ||
            iconv(converter, NULL, NULL, &out, &out_left) == (size_t)-1 || !out_left) {
            /* the line stays as it was; the next one starts afresh */
            iconv(converter, NULL, NULL, NULL, NULL);
            av_free(buf);
            continue;
        }
        *out = 0;
        av_free(entry->text[l]);
        entry->text[l] = buf;
    }
    return entry;
}

static void free_entries(SubEntry *entries, int count)
{
    for (int i = 0; i < count; i++)
        sub_entry_clear(&entries[i]);
    av_free(entries);
}

void sub_free(SubFile **subs)
{
    if (!subs || !*subs)
        return;
    free_entries((*subs)->entries, (*subs)->count);
    av_free((*subs)->file_name);
    av_freep(subs);
}

/* Single precision to unsigned, truncated; out-of-range values saturate. */
static uint64_t float_to_u64(float x)
{
    if (!(x > 0.0f))
        return 0;
    if (x >= 18446744073709551616.0f)
        return UINT64_MAX;
    return (uint64_t)x;
}

typedef struct RepairConstants {
    uint64_t duration;  /* default duration */
    uint64_t threshold; /* short-overlap threshold */
    int scale;          /* times are scaled by factor */
    float factor;
} RepairConstants;

static RepairConstants repair_constants(int time_based, float fps)
{
    RepairConstants c;
    c.duration = time_based ? 600 : float_to_u64(fps * 6.0f);
    c.threshold = time_based ? 100 / 5 : float_to_u64(fps / 5.0f);
    c.scale = time_based && sub_reader_settings.subtitle_fps != 0.0f;
    c.factor = c.scale ? sub_reader_settings.subtitle_fps / fps : 1.0f;
    return c;
}

static void scale_times(SubEntry *e, const RepairConstants *c)
{
    e->start = float_to_u64((float)e->start * c->factor);
    e->end = float_to_u64((float)e->end * c->factor);
}

static void repair_times(SubEntry *entries, int count, const RepairConstants *c)
{
    for (int i = 0; i < count; i++) {
        SubEntry *e = &entries[i], *next;
        if (e->end <= e->start)
            e->end = e->start + c->duration;
        if (i == count - 1)
            break;
        next = &entries[i + 1];
        if (e->end > next->start && e->end <= next->start + c->threshold) {
            uint32_t d = (uint32_t)(e->end - next->start), h = d / 2;
            e->end -= h + 1;
            next->start += d - h;
        }
        if (e->end >= next->start) {
            uint64_t gap = next->start - 1 - e->start;
            e->end = gap > c->duration ? e->start + c->duration : next->start - 1;
        }
        if (c->scale)
            scale_times(e, c);
    }
}

static void repair_before_merge(SubEntry *entries, int count, const RepairConstants *c)
{
    for (int i = 0; i < count; i++) {
        SubEntry *e = &entries[i];
        if (e->end <= e->start)
            e->end = e->start + c->duration;
        if (c->scale && i < count - 1)
            scale_times(e, c);
    }
}

typedef struct EntryList {
    SubEntry *entries;
    int count, size;
} EntryList;

static SubEntry *list_add(EntryList *list)
{
    if (list->count == list->size) {
        int size = list->size ? list->size * 2 : 32;
        SubEntry *grown = av_realloc_array(list->entries, size, sizeof(*grown));
        if (!grown)
            return NULL;
        list->entries = grown;
        list->size = size;
    }
    memset(&list->entries[list->count], 0, sizeof(SubEntry));
    return &list->entries[list->count++];
}

static int copy_entry(EntryList *list, const SubEntry *from)
{
    SubEntry *to = list_add(list);
    if (!to)
        return AVERROR(ENOMEM);
    to->start = from->start;
    to->end = from->end;
    to->alignment = from->alignment;
    for (int l = 0; l < from->lines; l++)
        if (sub_add_line(to, from->text[l], strlen(from->text[l])) < 0)
            return AVERROR(ENOMEM);
    return 0;
}

static int compare_u64(const void *a, const void *b)
{
    const uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
    return (x > y) - (x < y);
}

/* An entry's start with its place in the block, for sorting by start. */
typedef struct StartOf {
    uint64_t start;
    int index;
} StartOf;

static int compare_start(const void *a, const void *b)
{
    const StartOf *x = a, *y = b;
    return x->start != y->start ? (x->start > y->start) - (x->start < y->start) : x->index - y->index;
}

/*
 * Overlapping entries are shown together: each block of overlapping entries
 * becomes one entry per interval between their starts and ends, with every
 * entry keeping its screen lines (slots) for as long as it lasts.
 *
 * The slot map has a row per interval, filled in block order: an entry that
 * held slots in the previous row takes exactly those again (over any taken
 * by an entry placed before it), any other one takes the best-fitting run of
 * free slots. Only two rows are kept, and only up to the last slot used; the
 * slots each entry held in the previous row are chained, the intervals' ends
 * come from the sorted starts and ends, and the entries that can be visible
 * are kept in a list in block order. So a block with one entry spanning
 * thousands costs neither the square of its size in memory nor in time.
 */
static int merge_block(EntryList *out, const SubEntry *block, int n)
{
    uint64_t block_start = block[0].start, block_end = block[0].end;
    uint64_t istart, iend, *bounds = NULL;
    int slots = 0, top = 0, row = 0, first_added = out->count, ret = 0;
    int *rows = NULL, *cur, *prev, *next_slot = NULL, *first_slot = NULL, *chained = NULL, *live = NULL;
    StartOf *by_start = NULL;
    int used = 0, prev_used = 0; /* slots from here on are free in the row */
    int ordered = 1;             /* every end at or after its start */
    int next_bound = 0, next_start = 0, nlive = 0;

    for (int b = 0; b < n; b++) {
        block_start = FFMIN(block_start, block[b].start);
        block_end = FFMAX(block_end, block[b].end);
        slots += block[b].lines;
        ordered &= block[b].end >= block[b].start;
    }
    rows = av_malloc_array(slots + 1, 2 * sizeof(*rows));
    next_slot = av_malloc_array(slots + 1, sizeof(*next_slot));
    first_slot = av_malloc_array(n, sizeof(*first_slot));
    chained = av_malloc_array(n, sizeof(*chained));
    by_start = av_malloc_array(n, sizeof(*by_start));
    live = av_malloc_array(n, sizeof(*live));
    bounds = av_malloc_array(n, 2 * sizeof(*bounds));
    if (!rows || !next_slot || !first_slot || !chained || !by_start || !live || !bounds) {
        ret = AVERROR(ENOMEM);
        goto end;
    }
    cur = rows;
    prev = rows + slots + 1;
    for (int s = 0; s < slots; s++)
        cur[s] = prev[s] = -1;
    for (int b = 0; b < n; b++) {
        chained[b] = -1;
        by_start[b].start = block[b].start;
        by_start[b].index = b;
        bounds[2 * b] = block[b].start - 1;
        bounds[2 * b + 1] = block[b].end;
    }
    qsort(bounds, 2 * n, sizeof(*bounds), compare_u64);
    qsort(by_start, n, sizeof(*by_start), compare_start);

    iend = block_start - 1;
    do {
        SubEntry *merged;
        int kept = 0, *swap;
        istart = iend + 1;
        /* The interval ends before the first start or at the first end after
         * its start: with every end at or after its start, that is the
         * least such bound above the interval's start. */
        if (ordered) {
            while (next_bound < 2 * n && bounds[next_bound] <= istart)
                next_bound++;
            iend = next_bound < 2 * n && bounds[next_bound] < block_end ? bounds[next_bound] : block_end;
        } else {
            iend = block_end;
            for (int b = 0; b < n; b++) {
                const uint64_t before = block[b].start - 1, end = block[b].end;
                if (before > istart && before < iend)
                    iend = before;
                else if (end > istart && end < iend)
                    iend = end;
            }
        }

        /* Entries that ended stay out; the ones that have begun come in. */
        for (int i = 0; i < nlive; i++)
            if (block[live[i]].end > istart)
                live[kept++] = live[i];
        nlive = kept;
        while (next_start < n && by_start[next_start].start <= iend) {
            const int b = by_start[next_start++].index;
            int i = nlive;
            if (block[b].end <= istart)
                continue;
            for (; i > 0 && live[i - 1] > b; i--)
                live[i] = live[i - 1];
            live[i] = b;
            nlive++;
        }

        /* The previous row becomes the one read; its slots are chained per
         * entry, lowest first. */
        swap = prev;
        prev = cur;
        cur = swap;
        for (int s = 0; s < prev_used; s++)
            cur[s] = -1;
        prev_used = used;
        used = 0;
        for (int s = prev_used - 1; s >= 0; s--) {
            const int b = prev[s];
            if (b < 0)
                continue;
            next_slot[s] = chained[b] == row ? first_slot[b] : -1;
            first_slot[b] = s;
            chained[b] = row;
        }

        for (int i = 0; i < nlive; i++) {
            const int b = live[i];
            int lines = block[b].lines, pos = -1;
            if (chained[b] == row) {
                for (int s = first_slot[b]; s >= 0; s = next_slot[s]) {
                    cur[s] = b;
                    used = FFMAX(used, s + 1);
                }
                continue;
            }
            {
                int best = slots + 1, r = 0, s;
                for (s = 0; s < used; s++) {
                    if (cur[s] < 0) {
                        r++;
                        continue;
                    }
                    if (r == lines) {
                        pos = s - r;
                        break;
                    }
                    if (r > lines && r < best) {
                        best = r;
                        pos = s - r;
                    }
                    r = 0;
                }
                if (s == used) {
                    /* the run that reaches the end of the row */
                    r += slots - used;
                    if (r >= lines && r < best)
                        pos = slots - r;
                }
                if (pos < 0) {
                    top = 13;
                    break;
                }
            }
            for (int s = pos; s < pos + lines; s++)
                cur[s] = b;
            used = FFMAX(used, pos + lines);
        }
        while (top + 1 < slots && cur[top + 1] >= 0)
            top++;

        if (top >= 12) {
            /* not merged: the block as it was read */
            for (int i = first_added; i < out->count; i++)
                out->entries[i].lines = 0;
            for (int b = 0; b < n; b++)
                if ((ret = copy_entry(out, &block[b])) < 0)
                    goto end;
            goto end;
        }

        if (!(merged = list_add(out))) {
            ret = AVERROR(ENOMEM);
            goto end;
        }
        merged->start = istart;
        merged->end = iend;
        merged->alignment = block[0].alignment;
        for (int s = 0; s < FFMIN(slots, SUB_MAX_TEXT) && merged->lines < SUB_MAX_TEXT;) {
            if (cur[s] < 0) {
                if ((ret = sub_add_line(merged, " ", 1)) < 0)
                    goto end;
                s++;
            } else {
                const SubEntry *e = &block[cur[s]];
                for (int l = 0; l < e->lines; l++)
                    if ((ret = sub_add_line(merged, e->text[l], strlen(e->text[l]))) < 0)
                        goto end;
                s += e->lines;
            }
        }
        row++;
    } while (iend < block_end);

    for (int i = first_added; i < out->count; i++)
        out->entries[i].lines = FFMIN(top + 1, out->entries[i].lines);

end:
    av_free(bounds);
    av_free(live);
    av_free(by_start);
    av_free(chained);
    av_free(first_slot);
    av_free(next_slot);
    av_free(rows);
    return ret;
}

/* Replaces the entries by the merged list; on failure they are released. */
static int merge_overlaps(SubEntry **entries, int *count)
{
    EntryList out = { 0 };
    SubEntry *in = *entries;
    int n = *count, i = 0, ret = 0;

    while (i < n) {
        uint64_t block_end = in[i].end;
        int j = i + 1;
        while (j < n && in[j].start < block_end) {
            block_end = FFMAX(block_end, in[j].end);
            j++;
        }
        if ((ret = merge_block(&out, in + i, j - i)) < 0)
            break;
        i = j;
    }
    free_entries(in, n);
    if (ret < 0) {
        free_entries(out.entries, out.count);
        out.entries = NULL;
        out.count = 0;
    }
    *entries = out.entries;
    *count = out.count;
    return ret;
}

static SubFile *read_file(const char *filename, float fps)
{
    SubReadContext *ctx = NULL;
    SubFile *subs = NULL;
    SubEntry *entries = NULL;
    const SubFormat *format;
    int count = 0, size = 32, time_based = 1, failed = 0;
    FILE *file = fopen(filename, "r");

    if (!file)
        return NULL;
    detected_format = detect_format(file, &time_based);
    mpsub_time_factor = time_based ? 100.0f : 1.0f;
    if (detected_format < 0) {
        fclose(file);
        return NULL;
    }
    format = &subtitle_formats[detected_format];

    if (!is_utf8_name(filename) && sub_reader_settings.source_charset)
        converter = iconv_open("UTF-8", sub_reader_settings.source_charset);

    ctx = av_malloc(sizeof(*ctx));
    entries = av_malloc_array(size, sizeof(*entries));
    if (!ctx || !entries) {
        failed = 1;
        goto done;
    }
    sub_context_init(ctx, file);
    for (;;) {
        SubEntry *e;
        int ret;
        if (count == size) {
            SubEntry *grown = av_realloc_array(entries, size + 16, sizeof(*entries));
            if (!grown) {
                failed = 1;
                break;
            }
            entries = grown;
            size += 16;
        }
        e = &entries[count];
        memset(e, 0, sizeof(*e));
        ctx->entries = entries;
        ctx->count = count;
        ret = format->read(ctx, e);
        if (ret != SUB_READ_ENTRY) {
            sub_entry_clear(e);
            failed = ret == SUB_READ_ERROR;
            break;
        }
        subtitle_recode(e);
        if (format->post && !sub_reader_settings.no_text_processing)
            format->post(e);
        count++;
    }

done:
    fclose(file);
    if (converter != (iconv_t)-1) {
        iconv_close(converter);
        converter = (iconv_t)-1;
    }
    av_free(ctx);
    if (failed || !count) {
        free_entries(entries, count);
        return NULL;
    }

    {
        const RepairConstants c = repair_constants(time_based, fps);
        const int mode = sub_reader_settings.overlap_mode;
        if (mode == 2 || (mode == 1 && (detected_format == FORMAT_SSA || detected_format == FORMAT_JACOSUB))) {
            repair_before_merge(entries, count, &c);
            if (merge_overlaps(&entries, &count) < 0)
                return NULL;
        } else {
            repair_times(entries, count, &c);
        }
    }

    subs = av_mallocz(sizeof(*subs));
    if (!subs || !(subs->file_name = av_strdup(filename))) {
        av_free(subs);
        free_entries(entries, count);
        return NULL;
    }
    subs->entries = entries;
    subs->count = count;
    subs->time_based = time_based;
    return subs;
}

SubFile *sub_read(const char *filename, float fps)
{
    SubFile *subs;
    if (!filename)
        return NULL;
    ff_mutex_lock(&sub_read_lock);
    subs = read_file(filename, fps);
    ff_mutex_unlock(&sub_read_lock);
    return subs;
}
