/* Compiles the protocol lookup on its own, over a built-in table the test
 * chooses, so cases such as a build without https can be exercised. */
#include "libavformat/url.h"
#include "libavutil/avstring.h"
#include "libavutil/mem.h"

static const URLProtocol *const *builtin_table;

const URLProtocol **ffurl_get_protocols(const char *whitelist, const char *blacklist)
{
    int n = 0;
    const URLProtocol **ret;

    (void)whitelist;
    (void)blacklist;
    if (!builtin_table)
        return NULL;
    while (builtin_table[n])
        n++;
    ret = av_mallocz_array(n + 1, sizeof(*ret));
    if (!ret)
        return NULL;
    for (int i = 0; i < n; i++)
        ret[i] = builtin_table[i];
    return ret;
}

#include "lumevo_protocol_registry.c"

void lookup_harness_set_builtins(const URLProtocol *const *table)
{
    builtin_table = table;
}

const URLProtocol *lookup_harness_find(const char *url)
{
    return url_find_protocol(url);
}

URLProtocol *lookup_test_make_protocol(const char *name, int flags)
{
    URLProtocol *p = av_mallocz(sizeof(*p));
    p->name  = name;
    p->flags = flags;
    return p;
}

const char *lookup_test_protocol_name(const URLProtocol *p)
{
    return p->name;
}

const URLProtocol *lookup_test_protocol_next(const URLProtocol *p)
{
    return p->next;
}
