// What a technician with a Spanish keyboard types, as the viewers send it:
// AltGr+E (the legacy EuroSign keysym), the dead acute and diaeresis keys
// then a letter, the keys of ñ and (with Shift) Ñ, a dead key then space,
// and á as a viewer that composes itself sends it (noVNC).
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace vncio {

struct KeyStep {
    uint32_t keysym;
    bool down;
};

inline std::vector<KeyStep> spanish_typing() {
    constexpr uint32_t kShift = 0xFFE1, kAltGr = 0xFE03, kAcute = 0xFE51, kCircumflex = 0xFE52,
                       kDiaeresis = 0xFE57;
    std::vector<KeyStep> s;
    auto tap = [&](uint32_t k) {
        s.push_back({k, true});
        s.push_back({k, false});
    };
    auto shifted = [&](uint32_t k) {
        s.push_back({kShift, true});
        tap(k);
        s.push_back({kShift, false});
    };
    s.push_back({kAltGr, true});
    tap(0x20AC);   // EuroSign
    s.push_back({kAltGr, false});
    for (uint32_t v : {'a', 'e', 'i', 'o', 'u'}) {
        tap(kAcute);
        tap(v);
    }
    shifted(kDiaeresis);
    tap('u');
    tap(0xF1);     // ntilde
    shifted(0xD1); // Ntilde
    tap(kAcute);
    tap(' ');
    shifted(kCircumflex);
    tap(' ');
    tap(0xE1);     // aacute
    return s;
}

// The text that arrives: € á é í ó ú ü ñ Ñ ´ ^ á.
inline const std::string kSpanishText =
    "\xE2\x82\xAC\xC3\xA1\xC3\xA9\xC3\xAD\xC3\xB3\xC3\xBA\xC3\xBC\xC3\xB1\xC3\x91\xC2\xB4^\xC3\xA1";

} // namespace vncio
