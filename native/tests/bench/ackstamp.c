/* ackstamp.c - preloaded into the program by latency.py, never part of it.
 * Stamps the moment the program's own process reads a page message that acknowledges a notice
 * as "displayed" (the broadcast page's broadcast_ack), without touching the program: it wraps
 * jsc_value_to_string, through which every page-bridge message is read, and appends
 *   ACK <CLOCK_MONOTONIC ms> <id>
 * to the file named by ACKSTAMP_LOG. It takes itself out of LD_PRELOAD at load, so the web
 * processes that the program starts do not carry it.
 * Build: gcc -O2 -shared -fPIC -o ackstamp.so ackstamp.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef char *(*to_string_fn)(void *value);

static int log_fd = -1;

__attribute__((constructor)) static void ackstamp_init(void)
{
    const char *path = getenv("ACKSTAMP_LOG");
    if (path)
        log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    unsetenv("LD_PRELOAD");
}

/* The text of a string member `"name":"…"` of a compact JSON object, or 0. */
static int member(const char *json, const char *name, char *out, size_t n)
{
    char key[64];
    snprintf(key, sizeof key, "\"%s\":\"", name);
    const char *at = strstr(json, key);
    if (!at)
        return 0;
    at += strlen(key);
    const char *end = strchr(at, '"');
    if (!end || (size_t)(end - at) >= n)
        return 0;
    memcpy(out, at, (size_t)(end - at));
    out[end - at] = 0;
    return 1;
}

char *jsc_value_to_string(void *value)
{
    static to_string_fn real;
    if (!real)
        real = (to_string_fn)dlsym(RTLD_NEXT, "jsc_value_to_string");
    char *text = real(value);
    if (text && log_fd >= 0 && strstr(text, "\"cmd\":\"broadcast_ack\"")) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        char status[32], id[64];
        if (member(text, "status", status, sizeof status) && strcmp(status, "displayed") == 0 &&
            member(text, "id", id, sizeof id)) {
            char line[160];
            int len = snprintf(line, sizeof line, "ACK %.3f %s\n", ts.tv_sec * 1e3 + ts.tv_nsec / 1e6, id);
            if (len > 0 && write(log_fd, line, (size_t)len) < 0) {
                /* a lost stamp shows as a missing acknowledgement */
            }
        }
    }
    return text;
}
