/*
 * The line readers of Lumevo's subtitle-file reader: one per format, each
 * reading as many lines as one entry needs.
 */
#include <ctype.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "libavutil/avstring.h"
#include "libavutil/common.h"
#include "libavutil/error.h"
#include "libavutil/mem.h"

#include "lumevo_subreader_internal.h"

/* Parsers read and update the aqt, subrip09, mpsub, jacosub and sami fields across calls, so one
   context serves one file from its first entry on. */
void sub_context_init(SubReadContext *ctx, FILE *file)
{
    memset(ctx, 0, sizeof(*ctx));
    ctx->file = file;
    ctx->ssa_comma_limit = 32;
    ctx->mpsub_position = 0.0f;
    ctx->jacosub_resolution = 30;
    ctx->jacosub_shift = 0;
    /* -1 means that no earlier entry is waiting for its end time. */
    ctx->aqt_previous = -1;
    ctx->subrip09_previous = -1;
    ctx->sami_pos = NULL;
    /* Copied per file, because a Slacktime: value in a SAMI file overrides it for that file only. */
    ctx->sami_slack_time = sub_reader_settings.sami_slack_time;
}

char *sub_getline(SubReadContext *ctx)
{
    /* Reads at most SUB_LINE_SIZE - 1 bytes, so a longer physical line comes back in pieces and
       each piece is treated as a line. Returns NULL at end of file or on a read error. */
    return fgets(ctx->line, SUB_LINE_SIZE, ctx->file);
}

int sub_add_line(SubEntry *entry, const char *s, size_t len)
{
    char *copy;
    /* Once the entry is full, further lines are dropped and success is still returned; callers
       check entry->lines to stop. */
    if (entry->lines >= SUB_MAX_TEXT)
        return 0;
    copy = av_malloc(len + 1);
    if (!copy)
        return AVERROR(ENOMEM);
    memcpy(copy, s, len);
    copy[len] = 0;
    entry->text[entry->lines++] = copy;
    return 0;
}

void sub_entry_clear(SubEntry *entry)
{
    /* a merged entry may hold text lines beyond its count */
    for (int i = 0; i < SUB_MAX_TEXT; i++)
        av_freep(&entry->text[i]);
    memset(entry, 0, sizeof(*entry));
}

static int is_blank(char c)
{
    return c == ' ' || c == '\t';
}

static size_t line_length(const char *s)
{
    /* Length up to the first CR or LF, so both Unix and Windows line ends are left out. */
    return strcspn(s, "\r\n");
}

/* h:m:s plus hundredths, kept in the 32-bit range the files' numbers come
 * from instead of overflowing. */
static uint64_t hms_time(int64_t h, int64_t m, int64_t s, int64_t c)
{
    /* For example, 1:02:03 plus 45 hundredths gives 360000 + 12000 + 300 + 45 = 372345. */
    int64_t t = h * 360000 + m * 6000 + s * 100 + c;
    if (t > INT32_MAX)
        t = INT32_MAX;
    if (t < INT32_MIN)
        t = INT32_MIN;
    return (uint64_t)t;
}

/* Float to a 32-bit integer, truncated towards zero, saturated. */
static int32_t float_to_int32(float x)
{
    /* NaN maps to 0. The bounds are tested in float because converting an out-of-range float to an
       integer is undefined in C. */
    if (isnan(x))
        return 0;
    if (x >= 2147483647.0f)
        return INT32_MAX;
    if (x <= -2147483648.0f)
        return INT32_MIN;
    return (int32_t)x;
}

/* Splits text into lines at "|", line feed and carriage return; runs of
 * separators give no empty lines. */
static int split_bar(SubEntry *entry, const char *p)
{
    for (;;) {
        /* For example, "a||b\r\n" gives the lines "a" and "b". */
        size_t len = strcspn(p, "\n\r|");
        int ret = sub_add_line(entry, p, len);
        if (ret < 0)
            return ret;
        if (entry->lines >= SUB_MAX_TEXT)
            return 0;
        p += len;
        while (*p == '\n' || *p == '|' || *p == '\r')
            p++;
        if (!*p)
            return 0;
    }
}

static int result_of(int ret)
{
    /* Turns a sub_add_line or split_bar status into a parser result: any negative value becomes
       SUB_READ_ERROR, anything else SUB_READ_ENTRY. */
    return ret < 0 ? SUB_READ_ERROR : SUB_READ_ENTRY;
}

static int sub_parse_microdvd(SubReadContext *ctx, SubEntry *e)
{
    char text[SUB_LINE_SIZE];
    long a, b;
    while (sub_getline(ctx)) {
        /* Tried first because "{10}{}Hi" has no end frame, which fails the three-field pattern;
           this form sets only start and leaves e->end as it was. */
        if (sscanf(ctx->line, "{%ld}{}%999[^\r\n]", &a, text) == 2) {
            e->start = (uint64_t)a;
            return result_of(split_bar(e, text));
        }
        if (sscanf(ctx->line, "{%ld}{%ld}%999[^\r\n]", &a, &b, text) == 3) {
            e->start = (uint64_t)a;
            e->end = (uint64_t)b;
            return result_of(split_bar(e, text));
        }
    }
    return SUB_READ_END;
}

static int sub_parse_subrip(SubReadContext *ctx, SubEntry *e)
{
    int a1, a2, a3, a4, b1, b2, b3, b4;
    const char *p;
    for (;;) {
        if (!sub_getline(ctx))
            return SUB_READ_END;
        /* All eight fields are required; for example, "00:00:01.50,00:00:03.00" gives start 150
           and end 300. Other lines, such as indices, are skipped. */
        if (sscanf(ctx->line, "%d:%d:%d.%d,%d:%d:%d.%d", &a1, &a2, &a3, &a4, &b1, &b2, &b3, &b4) == 8)
            break;
    }
    e->start = hms_time(a1, a2, a3, a4);
    e->end = hms_time(b1, b2, b3, b4);
    if (!sub_getline(ctx))
        return SUB_READ_END;
    p = ctx->line;
    /* Splits the single text line at "|" and "[br]", leaving at least one of the SUB_MAX_TEXT
       slots unused. */
    while (e->lines < SUB_MAX_TEXT - 1) {
        const char *q = p;
        int ret;
        while (*q && *q != '\r' && *q != '\n' && *q != '|' && strncmp(q, "[br]", 4))
            q++;
        if ((ret = sub_add_line(e, p, q - p)) < 0)
            return SUB_READ_ERROR;
        if (*q == '|') {
            p = q + 1;
        } else if (*q == '[') {
            p = strchr(q, ']') + 1;
        } else {
            break;
        }
    }
    return SUB_READ_ENTRY;
}

/* Copies a line without its <...> markup. */
static int add_line_without_markup(SubEntry *e, const char *s, size_t len)
{
    char text[SUB_LINE_SIZE];
    size_t n = 0;
    int in_tag = 0;
    /* An unclosed "<" hides the rest of the line, and a stray ">" is dropped as well. */
    for (size_t i = 0; i < len && n < sizeof(text) - 1; i++) {
        if (s[i] == '<')
            in_tag = 1;
        else if (s[i] == '>')
            in_tag = 0;
        else if (!in_tag)
            text[n++] = s[i];
    }
    return sub_add_line(e, text, n);
}

static int sub_parse_subviewer(SubReadContext *ctx, SubEntry *e)
{
    int a1, a2, a3, a4, b1, b2, b3, b4;
    char sep1[SUB_LINE_SIZE], sep2[SUB_LINE_SIZE];
    for (;;) {
        if (!sub_getline(ctx))
            return SUB_READ_END;
        /* The separator before the fraction may be ",", "." or ":". The fraction is read as
           thousandths and divided by ten into hundredths, so "00:00:01,500 --> 00:00:02,000" gives
           start 150 and end 200. */
        if (sscanf(ctx->line, "%d:%d:%d%999[,.:]%d --> %d:%d:%d%999[,.:]%d",
                   &a1, &a2, &a3, sep1, &a4, &b1, &b2, &b3, sep2, &b4) < 10)
            continue;
        e->start = hms_time(a1, a2, a3, a4 / 10);
        e->end = hms_time(b1, b2, b3, b4 / 10);
        /* Text runs until a blank or whitespace-only line or end of file. A timing line with no
           text after it is skipped and the search goes on. */
        while (e->lines < SUB_MAX_TEXT && sub_getline(ctx)) {
            size_t len = line_length(ctx->line), i = 0;
            while (i < len && is_blank(ctx->line[i]))
                i++;
            if (i == len)
                break;
            if (add_line_without_markup(e, ctx->line, len) < 0)
                return SUB_READ_ERROR;
        }
        if (e->lines)
            return SUB_READ_ENTRY;
    }
}

static int sub_parse_vplayer(SubReadContext *ctx, SubEntry *e)
{
    int h, m, s, len = 0;
    char sep;
    while (sub_getline(ctx)) {
        const char *text;
        /* %n records how many characters the time and separator used, so text starts right after
           them; for example, "0:01:05:Hello" gives the text "Hello". */
        if (sscanf(ctx->line, "%d:%d:%d%c%n", &h, &m, &s, &sep, &len) < 4)
            continue;
        e->start = hms_time(h, m, s, 0);
        text = ctx->line + len;
        /* A line with a zero start time, or whose text begins with "|", is skipped. */
        if (!e->start || *text == '|')
            continue;
        return result_of(split_bar(e, text));
    }
    return SUB_READ_END;
}

static int sub_parse_rt(SubReadContext *ctx, SubEntry *e)
{
    /* begin h, m, s, f and end h, m, s, f, in the order each pattern fills them */
    static const struct {
        const char *pattern;
        int needed;
        /* fields[k] is the slot in t (begin h, m, s, f, then end h, m, s, f) that receives the
           k-th converted value; for example, a begin of "%d.%d" fills slots 2 and 3. */
        int fields[8];
    } patterns[] = {
#define RT_BEGIN "<%*[tT]ime %*[bB]egin=\""
#define RT_END "\" %*[Ee]nd=\""
#define RT_CLEAR "%*[^<]<clear/>"
        { RT_BEGIN "%d.%d" RT_END "%d.%d\"" RT_CLEAR, 4, { 2, 3, 6, 7 } },
        { RT_BEGIN "%d.%d" RT_END "%d:%d.%d\"" RT_CLEAR, 5, { 2, 3, 5, 6, 7 } },
        { RT_BEGIN "%d:%d" RT_END "%d:%d\"" RT_CLEAR, 4, { 1, 2, 5, 6 } },
        { RT_BEGIN "%d:%d" RT_END "%d:%d.%d\"" RT_CLEAR, 5, { 1, 2, 5, 6, 7 } },
        { RT_BEGIN "%d:%d.%d" RT_END "%d:%d.%d\"" RT_CLEAR, 6, { 1, 2, 3, 5, 6, 7 } },
        { RT_BEGIN "%d:%d:%d.%d" RT_END "%d:%d:%d.%d\"" RT_CLEAR, 8, { 0, 1, 2, 3, 4, 5, 6, 7 } },
        { RT_BEGIN "%d.%d\"" RT_CLEAR, 2, { 2, 3 } },
        { RT_BEGIN "%d:%d\"" RT_CLEAR, 2, { 1, 2 } },
        { RT_BEGIN "%d:%d.%d\"" RT_CLEAR, 3, { 1, 2, 3 } },
        { RT_BEGIN "%d:%d:%d.%d\"" RT_CLEAR, 4, { 0, 1, 2, 3 } },
#undef RT_BEGIN
#undef RT_END
#undef RT_CLEAR
    };
    while (sub_getline(ctx)) {
        int v[8], t[8], matched = 0;
        const char *text;
        /* The first pattern that converts at least its needed count wins, so the patterns with an
           end come before the begin-only ones. */
        for (size_t i = 0; i < sizeof(patterns) / sizeof(patterns[0]) && !matched; i++) {
            int n;
            /* A failed pattern leaves nothing behind for the next one. */
            memset(v, 0, sizeof(v));
            n = sscanf(ctx->line, patterns[i].pattern, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
            if (n >= patterns[i].needed) {
                /* t is cleared for each match, so fields that a pattern lacks, such as hours, read
                   as zero. */
                memset(t, 0, sizeof(t));
                for (int k = 0; k < patterns[i].needed; k++)
                    t[patterns[i].fields[k]] = v[k];
                matched = 1;
            }
        }
        if (!matched)
            continue;
        /* For example, a begin of "1.50" gives s 1 and f 50, and 50 / 10 is 5, so start is 105. */
        e->start = hms_time(t[0], t[1], t[2], t[3] / 10);
        e->end = hms_time(t[4], t[5], t[6], t[7] / 10);
        /* Without an end time, the entry lasts 200 units past its start. */
        if (!t[4] && !t[5] && !t[6] && !t[7])
            e->end = e->start + 200;
        text = strstr(ctx->line, "<clear/>");
        /* 8 is the length of "<clear/>". A line with no text after it is skipped. */
        if (text && strlen(text) > 8)
            return result_of(split_bar(e, text + 8));
    }
    return SUB_READ_END;
}

static int sub_parse_ssa(SubReadContext *ctx, SubEntry *e)
{
    int n, h1, m1, s1, c1, h2, m2, s2, c2, fields;
    char part[SUB_LINE_SIZE];
    const char *p, *q;
    for (;;) {
        if (!sub_getline(ctx))
            return SUB_READ_END;
        part[0] = 0;
        /* The "Marked=" form is tried first, then the plain "Dialogue: n," form. Nine fields mean
           a timing line without text. */
        fields = sscanf(ctx->line, "Dialogue: Marked=%d,%d:%d:%d.%d,%d:%d:%d.%d,%999[^\n\r]",
                        &n, &h1, &m1, &s1, &c1, &h2, &m2, &s2, &c2, part);
        if (fields < 9) {
            part[0] = 0;
            fields = sscanf(ctx->line, "Dialogue: %d,%d:%d:%d.%d,%d:%d:%d.%d,%999[^\n\r]",
                            &n, &h1, &m1, &s1, &c1, &h2, &m2, &s2, &c2, part);
        }
        if (fields >= 9)
            break;
    }
    if (fields == 9)
        part[0] = 0;
    e->start = hms_time(h1, m1, s1, c1);
    e->end = hms_time(h2, m2, s2, c2);

    /* The text follows the style fields; a field part without a comma is
     * taken whole. */
    p = strchr(part, ',');
    if (p) {
        /* Skips commas one at a time, at most ssa_comma_limit - 4 of them. At a comma followed by
           a space, or when no comma is left, the loop count is stored as the new limit, so later
           lines skip no more fields than this one did. */
        for (int i = 4; i < ctx->ssa_comma_limit; i++) {
            q = *p ? strchr(p + 1, ',') : NULL;
            if (!q || q[1] == ' ') {
                ctx->ssa_comma_limit = i;
                break;
            }
            p = q + 1;
        }
        if (*p == ',')
            p++;
    } else {
        p = part;
    }

    for (;;) {
        /* Both "\n" and "\N", as two literal characters, split the text, and "\n" is searched for
           first. So in "a\Nb\nc" the first split is at "\n", giving the line "a\Nb". */
        q = strstr(p, "\\n");
        if (!q)
            q = strstr(p, "\\N");
        if (!q)
            break;
        if (sub_add_line(e, p, q - p) < 0)
            return SUB_READ_ERROR;
        p = q + 2;
        if (e->lines >= SUB_MAX_TEXT)
            return SUB_READ_ENTRY;
    }
    return result_of(sub_add_line(e, p, strlen(p)));
}

static void sub_ssa_post(SubEntry *e)
{
    /* Removes override blocks such as "{\b1}" in place. The output is never longer than the input,
       so writing through d behind s is enough. */
    for (int l = e->lines - 1; l >= 0; l--) {
        char *s = e->text[l], *d = e->text[l];
        while (*s) {
            if (s[0] == '{' && s[1] == '\\') {
                char *close = strchr(s, '}');
                if (close) {
                    s = close + 1;
                    /* the character after a block is copied untested */
                    if (*s)
                        *d++ = *s++;
                    continue;
                }
            }
            *d++ = *s++;
        }
        *d = 0;
    }
}

static int sub_parse_pjs(SubReadContext *ctx, SubEntry *e)
{
    long a, b;
    const char *p, *c1, *c2;
    if (!sub_getline(ctx))
        return SUB_READ_END;
    for (p = ctx->line; isspace((unsigned char)*p); p++)
        ;
    /* A blank or whitespace-only line ends reading for this format. */
    if (!*p)
        return SUB_READ_END;
    if (sscanf(p, "%ld,%ld,", &a, &b) < 2)
        return SUB_READ_ERROR;
    /* For example, 12,34,"Hi" gives start 120 and end 340. */
    e->start = (uint64_t)a * 10;
    e->end = (uint64_t)b * 10;
    c1 = strchr(ctx->line, ',');
    c2 = c1 ? strchr(c1 + 1, ',') : NULL;
    /* The text must follow the second comma inside double quotes. */
    if (!c2 || c2[1] != '"')
        return SUB_READ_ERROR;
    p = c2 + 2;
    return result_of(sub_add_line(e, p, strcspn(p, "\"\r\n")));
}

static int sub_parse_mpsub(SubReadContext *ctx, SubEntry *e)
{
    float wait, duration, k = mpsub_time_factor, x;
    for (;;) {
        if (!sub_getline(ctx))
            return SUB_READ_END;
        if (sscanf(ctx->line, "%f %f", &wait, &duration) == 2)
            break;
    }
    /* Each wait counts from the previous entry's end, which mpsub_position keeps. With a factor of
       100, "1 2" after an end of 0 gives start 100 and end 300. */
    x = ctx->mpsub_position + wait * k;
    e->start = (uint64_t)(int64_t)float_to_int32(x);
    ctx->mpsub_position = x + k * duration;
    e->end = (uint64_t)(int64_t)float_to_int32(ctx->mpsub_position);

    for (;;) {
        const char *p;
        /* If the file ends after the timing line, the result is SUB_READ_END unless some text was
           read. */
        if (!sub_getline(ctx))
            return e->lines ? SUB_READ_ENTRY : SUB_READ_END;
        for (p = ctx->line; isspace((unsigned char)*p); p++)
            ;
        if (!*p)
            return e->lines ? SUB_READ_ENTRY : SUB_READ_END;
        if (sub_add_line(e, p, line_length(p)) < 0)
            return SUB_READ_ERROR;
        if (e->lines >= SUB_MAX_TEXT)
            return SUB_READ_END;
    }
}

static int sub_parse_aqt(SubReadContext *ctx, SubEntry *e)
{
    long start;
    for (;;) {
        if (!sub_getline(ctx))
            return SUB_READ_END;
        if (sscanf(ctx->line, "-->> %ld", &start) == 1)
            break;
    }
    e->start = (uint64_t)start;
    /* An index: the entry array moves as it grows. */
    if (ctx->aqt_previous >= 0)
        ctx->entries[ctx->aqt_previous].end = e->start - 1;
    /* Records ctx->count as the index to patch once the next entry is found. The patched end is
       the next start minus 1, so starts of 100 and 250 give an end of 249. */
    ctx->aqt_previous = ctx->count;

    if (!sub_getline(ctx))
        return SUB_READ_END;
    if (sub_add_line(e, ctx->line, strcspn(ctx->line, "\n\r|")) < 0)
        return SUB_READ_ERROR;
    /* Until the next entry arrives, the end equals the start. */
    e->end = e->start;
    if (!sub_getline(ctx))
        return SUB_READ_ENTRY;
    if (split_bar(e, ctx->line) < 0)
        return SUB_READ_ERROR;
    /* An empty first text line followed by an empty second line ends reading and drops the pending
       end link. */
    if (e->lines >= 2 && !e->text[0][0] && !e->text[1][0]) {
        ctx->aqt_previous = -1;
        return SUB_READ_END;
    }
    return SUB_READ_ENTRY;
}

static int sub_parse_subviewer2(SubReadContext *ctx, SubEntry *e)
{
    int h, m, s, ms;
    for (;;) {
        if (!sub_getline(ctx))
            return SUB_READ_END;
        /* Only lines beginning with "{T h:m:s:ms" start an entry. Milliseconds become hundredths,
           so 500 gives 50. */
        if (ctx->line[0] != '{' || sscanf(ctx->line, "{T %d:%d:%d:%d", &h, &m, &s, &ms) != 4)
            continue;
        e->start = hms_time(h, m, s, ms / 10);
        while (e->lines < SUB_MAX_TEXT && sub_getline(ctx)) {
            size_t len = line_length(ctx->line);
            /* A line beginning with "}", or an empty line, ends the text. */
            if (ctx->line[0] == '}' || !len)
                break;
            if (sub_add_line(e, ctx->line, len) < 0)
                return SUB_READ_ERROR;
        }
        if (e->lines)
            return SUB_READ_ENTRY;
    }
}

static int sub_parse_subrip09(SubReadContext *ctx, SubEntry *e)
{
    int h, m, s;
    for (;;) {
        if (!sub_getline(ctx))
            return SUB_READ_END;
        if (sscanf(ctx->line, "[%d:%d:%d]", &h, &m, &s) == 3)
            break;
    }
    e->start = hms_time(h, m, s, 0);
    /* As in AQT, the previous entry's end is patched by index to one before this start; [0:00:05]
       after [0:00:02] gives that entry an end of 499. */
    if (ctx->subrip09_previous >= 0)
        ctx->entries[ctx->subrip09_previous].end = e->start - 1;
    ctx->subrip09_previous = ctx->count;
    if (!sub_getline(ctx))
        return SUB_READ_END;
    if (split_bar(e, ctx->line) < 0)
        return SUB_READ_ERROR;
    /* A timing line followed by an empty text line ends reading and drops the pending link. */
    if (e->lines == 1 && !e->text[0][0]) {
        ctx->subrip09_previous = -1;
        return SUB_READ_END;
    }
    return SUB_READ_ENTRY;
}

static int sub_parse_mpl2(SubReadContext *ctx, SubEntry *e)
{
    long a, b;
    char text[SUB_LINE_SIZE];
    while (sub_getline(ctx)) {
        if (sscanf(ctx->line, "[%ld][%ld]%999[^\r\n]", &a, &b, text) == 3) {
            /* For example, "[12][34]Hi" gives start 120 and end 340. */
            e->start = (uint64_t)a * 10;
            e->end = (uint64_t)b * 10;
            return result_of(split_bar(e, text));
        }
    }
    return SUB_READ_END;
}

/* SAMI numbers may be decimal, octal or hexadecimal; kept in int range. */
static int64_t sami_number(const char *s, char **end)
{
    /* Base 0 lets strtol read "0x1F" as hexadecimal and "017" as octal. end, when given, receives
       the position after the number. */
    long v = strtol(s, end, 0);
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    return v;
}

/* Text collected for one line; text beyond the buffer is dropped. */
typedef struct LineText {
    char buf[SUB_LINE_SIZE];
    size_t len;
} LineText;

static void text_put(LineText *t, char c)
{
    if (t->len < sizeof(t->buf) - 1)
        t->buf[t->len++] = c;
}

static int sami_add_line(LineText *t, SubEntry *e)
{
    size_t b = 0, n = t->len;
    int ret = 0;
    /* Trims leading and trailing whitespace. A line that is empty after trimming, or an entry that
       is already full, adds nothing, but the buffer is still emptied. */
    while (b < n && isspace((unsigned char)t->buf[b]))
        b++;
    while (n > b && isspace((unsigned char)t->buf[n - 1]))
        n--;
    if (n > b && e->lines < SUB_MAX_TEXT)
        ret = sub_add_line(e, t->buf + b, n - b);
    t->len = 0;
    return ret;
}

static int sub_parse_sami(SubReadContext *ctx, SubEntry *e)
{
    /* Maps SAMI alignment tags to entry alignments. \a1 is handled on its own, since its text is
       also the start of \a10 and \a11. */
    static const struct {
        const char *tag;
        int alignment;
    } tags[] = {
        { "\\a2", 2 }, { "\\a3", 3 }, { "\\a4", 7 }, { "\\a5", 7 }, { "\\a8", 7 }, { "\\a6", 8 },
        { "\\a7", 9 }, { "\\a9", 4 }, { "\\a10", 5 }, { "\\a11", 6 },
    };
    const int process = !sub_reader_settings.no_text_processing;
    LineText text = { .len = 0 };
    char *p = ctx->sami_pos, *q;
    /* state: 0 looks for Start=, 1 skips ahead to a <P> tag or text, 2 skips the rest of the <P>
       tag, 3 collects text, 4 examines a tag inside the text, 5 skips a {...} block. */
    int state = 0;

    e->alignment = 2;
    /* When set, sami_pos points into sami_line where the previous call stopped, at the tag that
       held the next Start=. */
    if (!p) {
        if (!fgets(ctx->sami_line, SUB_LINE_SIZE, ctx->file))
            return SUB_READ_END;
        p = ctx->sami_line;
    }

    for (;;) {
        int next_line = 0;
        switch (state) {
        case 0:
            if ((q = av_stristr(p, "Slacktime:")))
                ctx->sami_slack_time = (int)(sami_number(q + 10, NULL) / 10);
            if ((q = av_stristr(p, "Start="))) {
                /* sami_number leaves p after the number, and the rest of the tag up to ">" is then
                   skipped; for example, "<SYNC Start=1000>" gives start 100. */
                e->start = (uint64_t)(sami_number(q + 6, &p) / 10);
                q = strchr(p, '>');
                p = q ? q + 1 : p + strlen(p);
                state = 1;
            } else {
                next_line = 1;
            }
            break;
        case 1:
            while (is_blank(*p))
                p++;
            if (!*p) {
                next_line = 1;
            } else if (*p != '<') {
                state = 3;
            } else if (p[1] == 'P' || p[1] == 'p') {
                p += 2;
                state = 2;
            } else if ((q = strchr(p, '>'))) {
                p = q + 1;
            } else {
                next_line = 1;
            }
            break;
        case 2:
            if ((q = strchr(p, '>'))) {
                p = q + 1;
                state = 3;
            } else {
                next_line = 1;
            }
            break;
        case 3:
            if (!*p) {
                next_line = 1;
            } else if (!av_strncasecmp(p, "<br>", 4)) {
                if (sami_add_line(&text, e) < 0)
                    return SUB_READ_ERROR;
                p += 4;
            } else if (*p == '{' && process) {
                p++;
                state = 5;
            } else if (*p == '<') {
                state = 4;
            } else if (!av_strncasecmp(p, "&nbsp;", 6)) {
                text_put(&text, ' ');
                p += 6;
            } else if (*p == '\t') {
                text_put(&text, ' ');
                p++;
            } else if (*p == '\r' || *p == '\n') {
                p++;
            } else {
                text_put(&text, *p++);
            }
            /* Runs of spaces collapse to one, so "a  b" keeps a single space. The first two
               characters are exempt. */
            if (text.len > 2 && text.buf[text.len - 1] == ' ' && text.buf[text.len - 2] == ' ')
                text.len--;
            break;
        case 4:
            if ((q = av_stristr(p, "Start="))) {
                /* The next Start= ends this entry one unit early; for example, Start=2000 gives an
                   end of 199. The text gathered so far becomes a line. */
                e->end = (uint64_t)(sami_number(q + 6, NULL) / 10 - 1);
                if (sami_add_line(&text, e) < 0)
                    return SUB_READ_ERROR;
                /* Only an entry with text is returned. Without text, state 0 starts again at this
                   same tag and takes its Start= as the new start. */
                if (e->lines) {
                    /* the next entry starts from this tag */
                    ctx->sami_pos = p;
                    return SUB_READ_ENTRY;
                }
                state = 0;
            } else if ((q = strchr(p, '>'))) {
                p = q + 1;
                state = 3;
            } else {
                next_line = 1;
            }
            break;
        case 5:
            if (!*p) {
                next_line = 1;
                break;
            }
            if (p[0] == '\\' && p[1] == 'a' && process) {
                /* Tags are looked for in the rest of the line; a found tag
                 * moves the position by its length, never past the line's end. */
                const char *from = p;
                size_t room = strlen(p), step;
                /* Because "\a10" and "\a11" also contain "\a1", a table match after this overrides
                   the alignment and moves p further. */
                if (av_stristr(from, "\\a1")) {
                    e->alignment = 1;
                    step = FFMIN(room, 3);
                    p += step;
                    room -= step;
                }
                for (size_t i = 0; i < sizeof(tags) / sizeof(tags[0]); i++) {
                    if (av_stristr(from, tags[i].tag)) {
                        e->alignment = tags[i].alignment;
                        p += FFMIN(room, strlen(tags[i].tag));
                        break;
                    }
                }
            }
            /* A "}" returns to text collection, and the brace itself is skipped. */
            if (*p == '}')
                state = 3;
            if (*p)
                p++;
            break;
        }
        if (next_line) {
            /* At end of file, a pending entry with a start is still returned. sami_pos is cleared
               so the next call reads a fresh line. */
            if (!fgets(ctx->sami_line, SUB_LINE_SIZE, ctx->file)) {
                ctx->sami_pos = NULL;
                if (!e->start)
                    return SUB_READ_END;
                break;
            }
            p = ctx->sami_line;
        }
    }

    /* An entry cut off by end of file lasts sami_slack_time past its start. */
    if (!e->end)
        e->end = e->start + ctx->sami_slack_time;
    return result_of(sami_add_line(&text, e));
}

/* A directive's argument: the text at a fixed offset, when the line has it. */
static const char *jacosub_argument(const char *line, size_t offset)
{
    /* An offset equal to the line's length gives an empty argument; a larger offset gives NULL. */
    return offset <= strlen(line) ? line + offset : NULL;
}

static void jacosub_directive(SubReadContext *ctx, const char *line)
{
    const char *p;
    if (line[1] == 'T' || line[1] == 't') {
        unsigned r;
        /* When a letter follows T, the argument starts at offset 8; otherwise it starts at offset
           2. A zero or unreadable resolution keeps the old one. */
        p = jacosub_argument(line, isalpha((unsigned char)line[2]) ? 8 : 2);
        if (p && sscanf(p, "%u", &r) == 1 && r)
            ctx->jacosub_resolution = r;
    } else if (line[1] == 'S' || line[1] == 's') {
        int first = 0, h = 0, m = 0, s = 0, frames = ctx->jacosub_shift, sign = 1;
        int64_t shift;
        p = jacosub_argument(line, isalpha((unsigned char)line[2]) ? 6 : 2);
        if (!p)
            return;
        /* The first number's sign applies to the whole shift. INT_MIN is mapped to INT_MAX before
           it is negated. */
        sscanf(p, "%d", &first);
        if (first < 0) {
            first = first == INT_MIN ? INT_MAX : -first;
            sign = -1;
        }
        /* The colons pick the layout: h:m:s.frames, m:s.frames or s.frames. If no frame field is
           read, frames keeps the current shift. */
        if (sscanf(p, "%*d:%d", &m) == 1) {
            if (sscanf(p, "%*d:%*d:%d", &s) == 1) {
                h = first;
                sscanf(p, "%*d:%*d:%*d.%d", &frames);
            } else {
                sscanf(p, "%*d:%d.%d", &s, &frames);
                m = first;
            }
        } else {
            sscanf(p, "%*d.%d", &frames);
            s = first;
        }
        /* In frames; at resolution 30, "#S 1:02.5" gives (60 + 2) * 30 + 5 = 1865. */
        shift = sign * (((int64_t)h * 3600 + (int64_t)m * 60 + s) * ctx->jacosub_resolution + frames);
        ctx->jacosub_shift = (int)FFMAX(FFMIN(shift, INT_MAX), INT_MIN);
    }
}

static uint64_t jacosub_time(SubReadContext *ctx, unsigned frames)
{
    /* Adds the shift in unsigned arithmetic and converts frames to hundredths; 45 frames at
       resolution 30 give 150. */
    unsigned t = frames + (unsigned)ctx->jacosub_shift;
    return (uint64_t)(t * 100.0 / ctx->jacosub_resolution);
}

static int sub_parse_jacosub(SubReadContext *ctx, SubEntry *e)
{
    char text[SUB_LINE_SIZE], word[SUB_LINE_SIZE], rest[SUB_LINE_SIZE];
    unsigned h1, m1, s1, f1, h2, m2, s2, f2;
    char *p;
    memset(e, 0, sizeof(*e));

    for (;;) {
        if (!sub_getline(ctx))
            return SUB_READ_END;
        /* For example, at resolution 30, "0:00:01.15 0:00:02.00 Hi" gives start 150 and end 200. */
        if (sscanf(ctx->line, "%u:%u:%u.%u %u:%u:%u.%u %999[^\n\r]",
                   &h1, &m1, &s1, &f1, &h2, &m2, &s2, &f2, text) == 9) {
            unsigned r = ctx->jacosub_resolution;
            e->start = jacosub_time(ctx, (h1 * 3600 + m1 * 60 + s1) * r + f1);
            e->end = jacosub_time(ctx, (h2 * 3600 + m2 * 60 + s2) * r + f2);
        } else if (sscanf(ctx->line, "@%u @%u %999[^\n\r]", &f1, &f2, text) == 3) {
            e->start = jacosub_time(ctx, f1);
            e->end = jacosub_time(ctx, f2);
        } else {
            /* Lines beginning with "#" change the resolution or shift for the lines that follow. */
            if (ctx->line[0] == '#')
                jacosub_directive(ctx, ctx->line);
            continue;
        }

        p = text;
        while (is_blank(*p))
            p++;
        /* A leading word (starting with a letter or "[") is taken as a directive. A word
           containing RDB, RDC, RLB or RLG skips the line; JL or JR sets left or right alignment,
           otherwise alignment is 2. */
        if (isalpha((unsigned char)*p) || *p == '[') {
            if (sscanf(p, "%999s %999[^\n\r]", word, rest) < 2)
                return SUB_READ_ERROR;
            for (char *w = word; *w; w++)
                *w = av_toupper(*w);
            if (strstr(word, "RDB") || strstr(word, "RDC") || strstr(word, "RLB") || strstr(word, "RLG"))
                continue;
            e->alignment = strstr(word, "JL") ? 1 : strstr(word, "JR") ? 3 : 2;
            memmove(text, rest, strlen(rest) + 1);
            p = text;
        }
        break;
    }

    {
        LineText line = { .len = 0 };
        /* depth counts open braces. Characters inside braces are dropped, and a space right after
           a closing brace is skipped. */
        int depth = 0;
        while (*p && *p != '\n' && *p != '\r' && e->lines < SUB_MAX_TEXT) {
            char c = *p;
            if (c == '{') {
                depth++;
                p++;
            } else if (c == '}') {
                p++;
                if (depth > 0) {
                    depth--;
                    if (*p == ' ')
                        p++;
                }
            } else if (c == '~') {
                if (!depth)
                    text_put(&line, ' ');
                p++;
            } else if (is_blank(c)) {
                /* A run of blanks becomes one space, written at the run's last blank. */
                if (!is_blank(p[1]) && !depth)
                    text_put(&line, ' ');
                p++;
            } else if (c == '\\') {
                char n = p[1];
                if (n == 'n') {
                    if (sub_add_line(e, line.buf, line.len) < 0)
                        return SUB_READ_ERROR;
                    line.len = 0;
                    p += 2;
                } else if (strchr("CcFf", n) && n) {
                    p += 2;
                    if (*p)
                        p++;
                } else if (strchr("BbDIiNTUu", n) && n) {
                    p += 2;
                } else if ((n == '\\' || n == '~' || n == '{') && n) {
                    if (!depth)
                        text_put(&line, n);
                    p += 2;
                } else if (!n || n == '\n' || n == '\r') {
                    /* a continued line: joined in the text buffer, whose size bounds it */
                    size_t b = 0, len;
                    if (!sub_getline(ctx))
                        return SUB_READ_END;
                    len = strlen(ctx->line);
                    while (b < len && isspace((unsigned char)ctx->line[b]))
                        b++;
                    while (len > b && isspace((unsigned char)ctx->line[len - 1]))
                        len--;
                    memcpy(text, ctx->line + b, len - b);
                    text[len - b] = 0;
                    p = text;
                } else {
                    if (!depth)
                        text_put(&line, '\\');
                    p++;
                }
            } else {
                if (!depth)
                    text_put(&line, c);
                p++;
            }
        }
        /* The last collected line is added even when it is empty. */
        if (e->lines < SUB_MAX_TEXT && sub_add_line(e, line.buf, line.len) < 0)
            return SUB_READ_ERROR;
    }
    return SUB_READ_ENTRY;
}

/* Each format pairs a name with its parser and an optional post-pass; only SSA has a post-pass. */
const SubFormat subtitle_formats[SUB_FORMAT_COUNT] = {
    { "microdvd", sub_parse_microdvd, NULL },
    { "subrip", sub_parse_subrip, NULL },
    { "subviewer", sub_parse_subviewer, NULL },
    { "sami", sub_parse_sami, NULL },
    { "vplayer", sub_parse_vplayer, NULL },
    { "rt", sub_parse_rt, NULL },
    { "ssa", sub_parse_ssa, sub_ssa_post },
    { "pjs", sub_parse_pjs, NULL },
    { "mpsub", sub_parse_mpsub, NULL },
    { "aqt", sub_parse_aqt, NULL },
    { "subviewer 2.0", sub_parse_subviewer2, NULL },
    { "subrip 0.9", sub_parse_subrip09, NULL },
    { "jacosub", sub_parse_jacosub, NULL },
    { "mpl2", sub_parse_mpl2, NULL },
};
