#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct AVCodec;
struct AVInputFormat;
struct URLProtocol;

extern struct AVCodec lumevo_test_experimental_decoder;
extern struct AVCodec lumevo_test_decoder;
extern struct AVCodec lumevo_test_h264_decoder;
extern struct AVInputFormat lumevo_test_input_format;
extern struct URLProtocol lumevo_test_protocol;
extern struct URLProtocol lumevo_test_file_protocol;

/* "lumevoscript:" reads as the script says: chunk bytes per read (no more than
 * asked) until total bytes are delivered, then end_result on every read. */
typedef struct LumevoScript {
    int chunk;
    long long total;
    int end_result; /* AVERROR_EOF, or an error */
    int reads;      /* reads made */
    int closes;     /* closes made */
} LumevoScript;
extern LumevoScript lumevo_script;
extern struct URLProtocol lumevo_script_protocol;

void lumevo_register_test_records(void);
// The protocol FFmpeg's URL opening picks for the URL, or null.
const void* lumevo_find_protocol(const char* url);

#ifdef __cplusplus
}
#endif
