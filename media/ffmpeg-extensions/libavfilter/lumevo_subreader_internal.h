/*
 * Shared between the subtitle-file reader and its line readers.
 */
#ifndef LUMEVO_SUBREADER_INTERNAL_H
#define LUMEVO_SUBREADER_INTERNAL_H

#include <stddef.h>
#include <stdio.h>

#include "lumevo_subreader.h"

/* One read returns at most 999 characters, the line end included. */
#define SUB_LINE_SIZE 1000

/* Results of a line reader. */
enum { SUB_READ_ERROR = -1, SUB_READ_END = 0, SUB_READ_ENTRY = 1 };

/* One read in progress. The line readers' state lives here, so every file
 * starts from the same state whatever was read before it. */
typedef struct SubReadContext {
    FILE *file;
    char line[SUB_LINE_SIZE];
    /* entries read so far; the one being filled is entries[count] */
    SubEntry *entries;
    int count;

    int ssa_comma_limit;
    float mpsub_position;
    unsigned jacosub_resolution;
    int jacosub_shift;
    /* index of the remembered previous entry, -1 for none */
    int aqt_previous;
    int subrip09_previous;
    char sami_line[SUB_LINE_SIZE];
    char *sami_pos;
    int sami_slack_time;
} SubReadContext;

void sub_context_init(SubReadContext *ctx, FILE *file);

/* The next line of the file into ctx->line, or NULL at the end. */
char *sub_getline(SubReadContext *ctx);

/* Appends a copy of len bytes of s as a new text line; lines beyond the
 * twelfth are dropped. 0, or AVERROR(ENOMEM). */
int sub_add_line(SubEntry *entry, const char *s, size_t len);

/* Frees the entry's text lines and zeroes it. */
void sub_entry_clear(SubEntry *entry);

#endif
