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

void lumevo_register_test_records(void);
// The protocol FFmpeg's URL opening picks for the URL, or null.
const void* lumevo_find_protocol(const char* url);

#ifdef __cplusplus
}
#endif
