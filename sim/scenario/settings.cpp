// The scenario's settings: their statements, read before the card exists,
// and their application to the card's configuration.

#include "sim/audio/tone_plan.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/statements.h"
#include "sim/scenario/words.h"

namespace sim::scenario::detail {

// Reads the words after a setting's keyword into a small struct and later copies such structs into
// the card's configuration. The readers take their words in order from the shared `words`, whose
// first error sticks and makes later reads come back empty, so a reader can run on after a
// failure. apply_settings() then visits the stored settings in script order, so where two of them
// write the same member the later one wins. Limits on values are checked while reading; the
// applying side copies and narrows without checking again.
setting base_statement(words& w) {
    set_base s{w.next_text("base name")};
    if (std::string why = base_name_problem(s.name); !why.empty()) {  // the card's own check
        w.fail(why);
    }
    return s;
}

setting ports_statement(words& w) {
    constexpr named<port_kind> kinds[] = {{"fxs", port_kind::fxs}, {"fxo", port_kind::fxo}};
    set_ports s;
    for (auto& k : s.kinds) {
        const std::string t = w.next_lower("port kind");
        // Catches a missing word as well as a kind refused on the previous pass, since after an
        // error next_lower() reads nothing more.
        if (!w.ok()) {
            break;
        }
        k = lookup(w, t, kinds, "'" + t + "' is not a port kind (FXS or FXO)");
    }
    return s;
}

setting protocol_statement(words& w) {
    set_protocol s;
    // Separate statements fix the reading order: the port's word is taken before the number's.
    s.port = port(w);
    s.number = number_as<std::uint32_t>(w, "protocol number", 0, 255);
    return s;
}

setting front_end_statement(words& w) {
    set_front_end s;
    s.port = port(w);
    s.type = number_as<std::uint8_t>(w, "front-end type", 0, 255);
    return s;
}

setting config_statement(words& w) {
    set_config s;
    s.port = port(w);
    bool any = false;
    // Takes field and value in pairs until the words run out. done() is also true after an error,
    // so a bad value ends the loop; a field given twice keeps its last value.
    while (!w.done()) {
        const std::string f = w.next_lower("field");
        const std::string v = w.next("value");
        // Past this check v has at least one character, because even an empty quoted word carries
        // its mark.
        if (!w.ok()) {
            break;
        }
        any = true;
        if (f == "mode") {
            // The value was read without lowering, so a mode keeps its letter case; only the quote
            // mark is dropped.
            s.mode = v[0] == '"' ? v.substr(1) : v;
        } else if (f == "channels") {
            // A bit mask, so hex is taken too: 0xF and 15 both store 15.
            s.channels =
                static_cast<std::uint32_t>(number(w, v, 0, 0xFFFFFFFF, digits_of::decimal_or_hex));
        } else if (f == "media") {
            s.media = static_cast<std::uint8_t>(number(w, v, 0, 255));
        } else if (f == "number") {
            s.number = number(w, v, 0, 0xFFFFFFFF);
        } else if (f == "subtype") {
            s.subtype = static_cast<std::uint32_t>(number(w, v, 0, 0xFFFFFFFF));
        } else {
            w.fail("'" + f + "' is not a config field (mode, channels, media, number, subtype)");
        }
    }
    // Refuses a line such as `config IF0`. After a bad port the loop never runs and this fail() is
    // called as well, but the port's error stays because the first one is kept.
    if (!any) {
        w.fail("config names no field");
    }
    return s;
}

setting ring_cadence_statement(words& w) {
    set_ring_cadence s;
    s.on_ms = duration(w, "ring on time");
    s.off_ms = duration(w, "ring off time");
    return s;
}

setting dtmf_timing_statement(words& w) {
    set_dtmf_timing s;
    s.on_ms = duration(w, "digit on time");
    s.gap_ms = duration(w, "digit gap");
    return s;
}

setting voice_interval_statement(words& w) {
    return set_voice_interval{duration(w, "interval")};
}

setting voice_queue_statement(words& w) {
    return set_voice_queue{number_as<std::size_t>(w, "voice records", 1, 1000)};
}

setting law_statement(words& w) {
    // either() gives true for its `yes` word, here alaw. A missing or unknown word gives true as
    // well, but with the error set on w.
    return set_law{either(w, "ulaw or alaw", "alaw", "ulaw") ? audio::law::alaw : audio::law::ulaw};
}

setting tone_plan_statement(words& w) {
    set_tone_plan s{w.next("tone plan")};
    if (w.ok() && audio::find_plan(s.name) == nullptr) {
        std::string names;
        for (const std::string& n : audio::plan_names()) {
            // The separator is chosen before the name is appended, so the first name gets none:
            // "a", then "a, b".
            names += (names.empty() ? "" : ", ") + n;
        }
        w.fail("unknown tone plan '" + s.name + "' (" + names + ")");
    }
    return s;
}

// A directory or file the card writes: a name is needed.
std::string output_path(words& w, const char* what) {
    const std::string path = w.next_text(what);
    // A quoted empty word passes next_text() without an error and arrives here as empty text.
    if (w.ok() && path.empty()) {
        w.fail(std::string("the ") + what + " name is empty");
    }
    return path;
}

setting record_statement(words& w) {
    return set_record{output_path(w, "directory")};
}

setting plot_statement(words& w) {
    return set_plot{output_path(w, "file")};
}

}  // namespace sim::scenario::detail

namespace sim::scenario {

namespace {

// One setting applied to the card's configuration. A setting without an
// operator() of its own does not compile.
struct setting_applier {
    card_config& c;
    // The index is not range checked. Settings from the readers above carry 0 to 3, as port()
    // refuses `any`, whose -1 would turn into a huge index.
    port_config& at(int p) { return c.ports[static_cast<std::size_t>(p)]; }

    void operator()(const set_base& s) { c.base = s.name; }
    void operator()(const set_ports& s) {
        for (std::size_t p = 0; p < port_count; ++p) {
            c.ports[p].kind = s.kinds[p];
        }
    }
    void operator()(const set_protocol& s) { at(s.port).protocol = s.number; }
    void operator()(const set_front_end& s) { at(s.port).front_end_type = s.type; }
    void operator()(const set_config& s) {
        port_config& pc = at(s.port);
        // Only fields the line named are written, so `config IF0 media 3` followed by `config IF0
        // number 7` leaves both values in place.
        if (s.mode) {
            pc.operational_mode = *s.mode;
        }
        if (s.channels) {
            pc.active_channels = *s.channels;
        }
        if (s.media) {
            pc.media_type = *s.media;
        }
        if (s.number) {
            pc.interface_number = *s.number;
        }
        if (s.subtype) {
            pc.media_sub_type = *s.subtype;
        }
    }
    void operator()(const set_ring_cadence& s) {
        // duration() caps a time at 86400000 ms, which fits in 32 bits.
        c.ring_on_ms = static_cast<std::uint32_t>(s.on_ms);
        c.ring_off_ms = static_cast<std::uint32_t>(s.off_ms);
    }
    void operator()(const set_dtmf_timing& s) {
        c.dtmf_on_ms = static_cast<std::uint32_t>(s.on_ms);
        c.dtmf_off_ms = static_cast<std::uint32_t>(s.gap_ms);
    }
    void operator()(const set_voice_interval& s) {
        c.voice_interval_ms = static_cast<std::uint32_t>(s.ms);
    }
    void operator()(const set_voice_queue& s) { c.voice_queue_frames = s.frames; }
    void operator()(const set_law& s) { c.audio.law = s.law; }
    void operator()(const set_tone_plan& s) { c.audio.tone_plan = s.name; }
    void operator()(const set_test_signal& s) { c.audio.test_signal = s.on; }
    void operator()(const set_record& s) { c.audio.record_dir = s.dir; }
    void operator()(const set_plot& s) { c.audio.plot_path = s.file; }
    // An exact non-template overload wins over this one, so it is chosen just for a type that has
    // none. Being deleted, it stops the build there instead of letting an implicit conversion pick
    // a wrong overload.
    template <class T>
    void operator()(const T&) = delete;
};

}  // namespace

// Members that no setting touches keep what c held on entry.
void apply_settings(const script& sc, card_config& c) {
    for (const setting_line& s : sc.settings) {
        std::visit(setting_applier{c}, s.what);
    }
}

}  // namespace sim::scenario
