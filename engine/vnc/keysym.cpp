// Lookups in the generated keysym tables, each sorted by its key.
#include "keysym.h"

#include <algorithm>
#include <iterator>

namespace {

struct VncKeysymChar {
    uint32_t keysym;
    uint32_t ch;
    uint64_t key() const { return keysym; }
};

struct VncDeadKey {
    uint32_t keysym;
    uint32_t accent;
    uint64_t key() const { return keysym; }
};

struct VncComposition {
    uint32_t dead;
    uint32_t ch;
    uint32_t result;
    uint64_t key() const { return (uint64_t)dead << 32 | ch; }
};

#include "keysym_tables.inc"

// The entry of a sorted table with that key; null when there is none.
template <typename T, size_t N> const T *find(const T (&table)[N], uint64_t key) {
    const T *e = std::lower_bound(std::begin(table), std::end(table), key,
                                  [](const T &a, uint64_t k) { return a.key() < k; });
    return e != std::end(table) && e->key() == key ? e : nullptr;
}

} // namespace

uint32_t vnc_keysym_legacy_char(uint32_t keysym) {
    const VncKeysymChar *e = find(kKeysymChars, keysym);
    return e ? e->ch : 0;
}

int vnc_keysym_dead(uint32_t keysym, uint32_t *accent) {
    const VncDeadKey *e = find(kDeadKeys, keysym);
    if (!e) return 0;
    if (accent) *accent = e->accent;
    return 1;
}

uint32_t vnc_keysym_compose(uint32_t dead, uint32_t ch) {
    const VncComposition *e = find(kCompositions, (uint64_t)dead << 32 | ch);
    return e ? e->result : 0;
}
