/* Winsock side of the test driver (see link.h). */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "link.h"

/* The emulator's limits and hello (docs/wire-protocol.md): a device name
 * holds a base name of up to 99 bytes and "_IF<n>". */
#define MAX_LEN 65536u
/* Room for the longest base name and a one-digit suffix: 99 + 4 for "_IF0" = 103. */
#define MAX_NAME 103u
#define HELLO_SERVED 0u

/* Stores the low byte first whatever the host's byte order, and `p` needs no alignment: 0x0022000C
   becomes 0C 00 22 00. */
static void put_u32(uint32_t v, unsigned char* p) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

static uint32_t get_u32(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* send() may take only part of the data, so this goes on from where it stopped. With `len` 0 it
   succeeds without touching `data`. */
static int send_all(SOCKET s, const void* data, uint32_t len) {
    const char* p = (const char*)data;
    while (len > 0) {
        int n = send(s, p, (int)len, 0);
        if (n <= 0)
            return 0;
        p += n;
        len -= (uint32_t)n;
    }
    return 1;
}

static int recv_all(SOCKET s, void* data, uint32_t len) {
    char* p = (char*)data;
    while (len > 0) {
        int n = recv(s, p, (int)len, 0);
        /* 0 means the peer closed the connection; with bytes still owed that is as much a failure
           as an error. */
        if (n <= 0)
            return 0;
        p += n;
        len -= (uint32_t)n;
    }
    return 1;
}

int link_startup(void) {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

/* Shares the greeting's first word with the name length, which stays at or below 103 and so never
   reaches this bit: a 10-byte name gives 0x8000000A. */
#define HELLO_ASK_ONLY 0x80000000u

/* Connects and says the hello; the connection when the emulator serves the
 * device, else LINK_NONE. */
static uintptr_t hello(uint16_t port, const char* name, uint32_t flags) {
    struct sockaddr_in addr;
    unsigned char greeting[4 + MAX_NAME];
    unsigned char answer[4];
    uint32_t len = 0;
    SOCKET s;
    int one = 1;

    while (name[len] != '\0' && len < MAX_NAME)
        ++len;
    /* The loop stops at the terminator or after 103 bytes; a byte other than the terminator here
       means the name is too long. */
    if (len == 0 || name[len] != '\0' || port == 0)
        return LINK_NONE;
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return LINK_NONE;
    /* A request goes out as separate small sends, head then data; without this the second could
       wait for the first to be acknowledged. */
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof(one));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 8; ++i)
        addr.sin_zero[i] = 0;
    put_u32(len | flags, greeting);
    for (uint32_t i = 0; i < len; ++i)
        greeting[4 + i] = (unsigned char)name[i];
    if (connect(s, (const struct sockaddr*)&addr, sizeof(addr)) != 0 ||
        !send_all(s, greeting, 4 + len) || !recv_all(s, answer, sizeof(answer)) ||
        get_u32(answer) != HELLO_SERVED) {
        closesocket(s);
        return LINK_NONE;
    }
    return (uintptr_t)s;
}

int link_serves(uint16_t port, const char* name) {
    uintptr_t l = hello(port, name, HELLO_ASK_ONLY);
    if (l == LINK_NONE)
        return 0;
    closesocket((SOCKET)l);
    return 1;
}

uintptr_t link_open(uint16_t port, const char* name) {
    return hello(port, name, 0);
}

enum link_result link_request(uintptr_t link, uint32_t code, const void* in, uint32_t in_len,
                              void* out, uint32_t out_len, uint32_t* got) {
    SOCKET s = (SOCKET)link;
    unsigned char head[12];
    uint32_t status, len;

    /* Checked before anything is sent, so the stream stays in step and the link can still be used. */
    if (in_len > MAX_LEN || out_len > MAX_LEN)
        return link_failed;
    put_u32(code, head);
    put_u32(in_len, head + 4);
    put_u32(out_len, head + 8);
    if (!send_all(s, head, 12) || (in_len > 0 && !send_all(s, in, in_len)) || !recv_all(s, head, 8))
        return link_broken;
    status = get_u32(head);
    len = get_u32(head + 4);
    if (len > out_len) {
        /* More than asked for: the emulator never does that; the stream is
         * not to be trusted any more. */
        return link_broken;
    }
    /* Read even when the status reports failure: bytes left behind would be taken for the next
       reply's head. */
    if (len > 0 && !recv_all(s, out, len))
        return link_broken;
    *got = len;
    return status == 0 ? link_ok : link_failed;
}

void link_shutdown(uintptr_t link) {
    shutdown((SOCKET)link, SD_BOTH);
}

void link_close(uintptr_t link) {
    closesocket((SOCKET)link);
}
