// The scenario's actions: the equipment on the ports (phones and public
// lines), waits, and records or events injected on a port.

#include <algorithm>

#include "sim/audio/wav_reader.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/statements.h"
#include "sim/scenario/words.h"

namespace sim::scenario::detail {

// A WAV for `speak` is read here, through the parse's library (one copy per
// file, a cap on them all): a bad file is a syntax error, before the card
// exists.
statement speak_statement(words& w) {
    speak s;
    s.port = port(w);
    const std::string file = w.next_text("WAV file");
    if (w.ok()) {
        std::string why;
        s.samples = w.wavs().get(file, &why);
        if (!s.samples) {
            w.fail("speak: " + why);
        }
    }
    return s;
}

statement talk_statement(words& w) {
    talk s;
    s.port = port(w);
    s.on = either(w, "on or off", "on", "off");
    return s;
}

statement wait_statement(words& w) {
    return wait{duration(w, "duration")};
}

statement inject_statement(words& w) {
    const int p = port(w);
    const std::string what = w.next_lower("event or record");
    if (what == "event") {
        return inject_event{p, parse_event(w)};
    }
    if (what != "record") {
        w.fail("'" + what + "': expected 'event' or 'record'");
        return inject_record{p, {}};
    }
    inject_record s{p, std::vector<unsigned char>(rxtx::size, 0)};
    s.record[0] = number_as<unsigned char>(w, "status", 0, 255);
    while (w.accept("at")) {
        auto off = number_as<std::size_t>(w, "offset", 0, rxtx::size - 1);
        auto b = hex_bytes_of(w, w.next("hex bytes"));
        if (off + b.size() > rxtx::size) {
            w.fail("bytes run past the record's 8209 bytes");
            break;
        }
        std::copy(b.begin(), b.end(), s.record.begin() + static_cast<std::ptrdiff_t>(off));
    }
    return s;
}

statement flood_statement(words& w) {
    flood s;
    s.port = port(w);
    s.count = number_as<int>(w, "count", 1, static_cast<std::int64_t>(max_flood));
    w.expect("event");
    s.ev = parse_event(w);
    return s;
}

statement voice_statement(words& w) {
    voice_pause s;
    s.port = port(w);
    s.paused = either(w, "pause or resume", "pause", "resume");
    return s;
}

}  // namespace sim::scenario::detail
