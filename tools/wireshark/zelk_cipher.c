/* zelk_cipher: the body cipher's deciphering for tools/wireshark/zelk.lua,
 * as a Lua 5.2 module in C. The dissector deciphers in Lua when the module
 * is missing; with it, a megabyte of enciphered bodies costs milliseconds
 * instead of most of a second of bit32 calls.
 *
 *   local cipher = require("zelk_cipher")
 *   local stream = cipher.decipher(block, k0, k1, k2, k3)
 *
 * block: the enciphered body, a multiple of 8 bytes; k0..k3: the key's four
 * big-endian words. Returns the padded stream (the same length); the pad
 * count, the length rules and the zero tail are the dissector's to check.
 *
 * Build (Debian: liblua5.2-dev), and put the module beside zelk.lua:
 *   cc -O2 -shared -fPIC $(pkg-config --cflags lua5.2) zelk_cipher.c -o zelk_cipher.so
 * It takes its Lua calls from the program that loads it (Wireshark), so it
 * is not linked with the Lua library. */
#include <lauxlib.h>
#include <lua.h>
#include <stddef.h>
#include <stdint.h>

#define ZELK_DELTA 0x9E3779B9u

static uint32_t be32(const unsigned char* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static void put_be32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

/* 16-round TEA, deciphering. */
static void tea_decipher(uint32_t* y, uint32_t* z, const uint32_t k[4]) {
    uint32_t sum = ZELK_DELTA * 16u;
    for (int i = 0; i < 16; ++i) {
        *z -= ((*y << 4) + k[2]) ^ (*y + sum) ^ ((*y >> 5) + k[3]);
        *y -= ((*z << 4) + k[0]) ^ (*z + sum) ^ ((*z >> 5) + k[1]);
        sum -= ZELK_DELTA;
    }
}

static int decipher(lua_State* L) {
    size_t n = 0;
    const unsigned char* in = (const unsigned char*)luaL_checklstring(L, 1, &n);
    uint32_t k[4];
    for (int i = 0; i < 4; ++i) k[i] = (uint32_t)luaL_checkunsigned(L, 2 + i);
    luaL_argcheck(L, n % 8 == 0, 1, "the block is not a multiple of 8 bytes");
    luaL_Buffer b;
    unsigned char* out = (unsigned char*)luaL_buffinitsize(L, &b, n);
    /* Chaining: X(i) = D(C(i) xor X(i-1)), P(i) = X(i) xor C(i-1), both
     * starting from zero blocks. */
    uint32_t x1 = 0, x2 = 0, c1 = 0, c2 = 0;
    for (size_t i = 0; i < n; i += 8) {
        const uint32_t n1 = be32(in + i), n2 = be32(in + i + 4);
        uint32_t y = n1 ^ x1, z = n2 ^ x2;
        tea_decipher(&y, &z, k);
        put_be32(out + i, y ^ c1);
        put_be32(out + i + 4, z ^ c2);
        x1 = y;
        x2 = z;
        c1 = n1;
        c2 = n2;
    }
    luaL_pushresultsize(&b, n);
    return 1;
}

static const luaL_Reg functions[] = {
    {"decipher", decipher},
    {NULL, NULL},
};

#if defined(_WIN32)
__declspec(dllexport)
#else
__attribute__((visibility("default")))
#endif
int luaopen_zelk_cipher(lua_State* L) {
    luaL_newlib(L, functions);
    return 1;
}
