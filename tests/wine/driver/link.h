/* The test driver's side towards the card emulator: loopback TCP in the
 * emulator's wire framing (docs/wire-protocol.md), behind a few C functions
 * so that the Winsock headers stay out of the kernel-mode source. */
#ifndef K716_WINE_DRIVER_LINK_H
#define K716_WINE_DRIVER_LINK_H

#include <stdint.h>

#define LINK_NONE ((uintptr_t) ~(uintptr_t)0)

/* Once, before any other call. Nonzero on success. */
int link_startup(void);

/* Asks the emulator at 127.0.0.1:`port` whether it serves the device `name`
 * (a hello that only asks: nothing is opened). Nonzero when it does. */
int link_serves(uint16_t port, const char* name);

/* Connects to 127.0.0.1:`port` and says the hello for the device `name`.
 * LINK_NONE when the emulator is not there or does not serve that device. */
uintptr_t link_open(uint16_t port, const char* name);

enum link_result {
    link_ok,     /* the request succeeded: *got bytes are in `out` */
    link_failed, /* the emulator failed the request; the stream is still in step */
    link_broken  /* the connection broke or went out of step: nothing more on it */
};

/* One request and its reply. `out` (out_len bytes) receives the reply's bytes
 * whatever its status. */
enum link_result link_request(uintptr_t link, uint32_t code, const void* in, uint32_t in_len,
                              void* out, uint32_t out_len, uint32_t* got);

/* Wakes a request blocked on the connection, from any thread: it breaks. */
void link_shutdown(uintptr_t link);

void link_close(uintptr_t link);

#endif
