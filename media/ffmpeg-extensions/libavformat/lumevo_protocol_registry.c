/*
 * Run-time URL-protocol registry.
 *
 * Included by libavformat/avio.c in place of its url_find_protocol(). The
 * built-in table is searched first, then the protocols appended at run time
 * through URLProtocol.next, so a built-in protocol always wins over an added
 * one of the same name. Listing (avio_enum_protocols) still sees only the
 * built-in table.
 */

#ifndef URL_SCHEME_CHARS
#define URL_SCHEME_CHARS "abcdefghijklmnopqrstuvwxyz" \
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ" \
                         "0123456789+-."
#endif

static URLProtocol *registered_protocols = NULL;

/* A protocol already in the list stays where it is: appending it again
 * would link it to itself, or cut off what follows it. */
int ffurl_register_protocol(URLProtocol *protocol)
{
    URLProtocol **slot = &registered_protocols;

    for (; *slot; slot = &(*slot)->next)
        if (*slot == protocol)
            return 0;
    protocol->next = NULL;
    *slot = protocol;
    return 0;
}

static int lumevo_protocol_matches(const URLProtocol *up, const char *name,
                                   const char *nested)
{
    return !strcmp(name, up->name) ||
           (up->flags & URL_PROTOCOL_FLAG_NESTED_SCHEME && !strcmp(nested, up->name));
}

static const struct URLProtocol *url_find_protocol(const char *filename)
{
    const URLProtocol **protocols;
    const URLProtocol *up;
    char proto_str[128], proto_nested[128], *ptr;
    size_t proto_len = strspn(filename, URL_SCHEME_CHARS);

    if (filename[proto_len] != ':' &&
        (strncmp(filename, "subfile,", 8) || !strchr(filename + proto_len + 1, ':')))
        strcpy(proto_str, "file");
    else
        av_strlcpy(proto_str, filename, FFMIN(proto_len + 1, sizeof(proto_str)));

    av_strlcpy(proto_nested, proto_str, sizeof(proto_nested));
    if ((ptr = strchr(proto_nested, '+')))
        *ptr = '\0';

    protocols = ffurl_get_protocols(NULL, NULL);
    if (!protocols)
        return NULL;
    for (int i = 0; (up = protocols[i]); i++) {
        if (lumevo_protocol_matches(up, proto_str, proto_nested)) {
            av_freep(&protocols);
            return up;
        }
    }
    av_freep(&protocols);

    if (av_strstart(filename, "https:", NULL) || av_strstart(filename, "tls:", NULL))
        av_log(NULL, AV_LOG_WARNING, "https protocol not found, recompile FFmpeg with "
                                     "openssl, gnutls or securetransport enabled.\n");

    for (up = registered_protocols; up; up = up->next)
        if (lumevo_protocol_matches(up, proto_str, proto_nested))
            return up;
    return NULL;
}
