// What X11's data says about keysyms beyond the ones the key table and the
// Latin-1 and Unicode rules cover: the character of each legacy keysym, the
// dead keys with their accents and the characters they compose. The tables
// are generated at build time from keysymdef.h and the Compose file.
#pragma once

#include <stdint.h>

// The character a legacy keysym (0x100 to 0xFFFFFF, outside the Latin-1
// and Unicode ranges) stands for one-to-one; 0 when it stands for none.
uint32_t vnc_keysym_legacy_char(uint32_t keysym);

// 1 when keysym is a dead key that composes characters, with *accent the
// accent alone (0 when it has none); else 0.
int vnc_keysym_dead(uint32_t keysym, uint32_t *accent);

// The character that the dead key followed by ch composes; 0 when they do
// not compose. Space composes the accent alone.
uint32_t vnc_keysym_compose(uint32_t dead, uint32_t ch);
