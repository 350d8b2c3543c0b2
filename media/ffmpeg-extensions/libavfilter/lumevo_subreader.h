/*
 * Lumevo's subtitle-file reader: reads a text subtitle file of one of
 * fourteen line formats into one list of timed entries.
 */
#ifndef LUMEVO_SUBREADER_H
#define LUMEVO_SUBREADER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SUB_MAX_TEXT 12

/* One subtitle entry. Times are hundredths of a second in time-based files,
 * frame numbers otherwise. */
typedef struct SubEntry {
    int lines;
    uint64_t start;
    uint64_t end;
    char *text[SUB_MAX_TEXT];
    /* 0: none given, else 1..9 on the numeric-keypad layout */
    uint8_t alignment;
} SubEntry;

typedef struct SubFile {
    SubEntry *entries;
    char *file_name;
    int time_based;
    int count;
} SubFile;

typedef struct SubReaderSettings {
    /* 0: never merge overlaps; 1: merge for "ssa" and "jacosub"; 2: always */
    int overlap_mode;
    /* character set of the files' text, converted to UTF-8; NULL: none */
    const char *source_charset;
    int no_text_processing;
    /* when not 0, the frame rate a time-based file was made for */
    float subtitle_fps;
    /* hundredths of a second shown by a last SAMI entry without an end */
    int sami_slack_time;
} SubReaderSettings;

/* Read by every sub_read; nothing in Lumevo changes the defaults. */
extern SubReaderSettings sub_reader_settings;

/* Index of the format that the last sub_read detected, -1 for none. */
extern int detected_format;

/* Factor that the "mpsub" reader multiplies its times by: 100.0 for a
 * time-based file, else 1.0; set by each sub_read. */
extern float mpsub_time_factor;

#define SUB_FORMAT_COUNT 14

struct SubReadContext;

typedef struct SubFormat {
    const char *name;
    /* struct SubReadContext is private to the reader */
    int (*read)(struct SubReadContext *ctx, SubEntry *entry);
    void (*post)(SubEntry *entry);
} SubFormat;

extern const SubFormat subtitle_formats[SUB_FORMAT_COUNT];

/* Reads a subtitle file; NULL when it cannot be read as subtitles.
 * Calls are serialised: one read runs at a time in the process. */
SubFile *sub_read(const char *filename, float fps);

/* Converts the entry's lines from the source character set to UTF-8 in place,
 * when a converter is open for the read in progress. */
SubEntry *subtitle_recode(SubEntry *entry);

/* Frees a SubFile with its entries and their texts, and clears the pointer. */
void sub_free(SubFile **subs);

#ifdef __cplusplus
}
#endif

#endif
