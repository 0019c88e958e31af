/*
 * Keeps two fixed plans of call-progress tones and renders a chosen tone through spandsp. A caller
 * looks up a plan by name or takes the default, passes one of its tone definitions to start(),
 * then calls render() for successive blocks of samples. The generator holds its place in the
 * cadence between blocks, and stop() turns the output to silence without freeing it.
 */
#include "sim/audio/tone_plan.h"

#include <algorithm>
#include <cstring>

#include <spandsp.h>

namespace sim::audio {

namespace {

tone_plan make_north_american() {
    tone_plan p;
    p.name = "north-american";
    p.tones[1] = {350, 440, -13, 1000, 0};     // dial: continuous
    // Busy and congestion share both frequencies and differ in cadence alone: 500 ms on and off
    // here, 250 ms below.
    p.tones[2] = {480, 620, -13, 500, 500};    // busy
    p.tones[3] = {440, 480, -13, 2000, 4000};  // ring-back
    p.tones[4] = {480, 620, -13, 250, 250};    // congestion (reorder)
    return p;
}

tone_plan make_europe_425() {
    tone_plan p;
    p.name = "europe-425";
    p.tones[1] = {425, 0, -10, 1000, 0};
    p.tones[2] = {425, 0, -10, 500, 500};
    p.tones[3] = {425, 0, -10, 1000, 4000};
    p.tones[4] = {425, 0, -10, 250, 250};
    return p;
}

const std::array<tone_plan, 2>& plans() {
    // Built on first use and kept until exit, so pointers and references into it stay valid. The
    // first entry is what default_plan() returns.
    static const std::array<tone_plan, 2> all = {make_north_american(), make_europe_425()};
    return all;
}

}  // namespace

const tone_plan* find_plan(std::string_view name) {
    for (const tone_plan& p : plans()) {
        if (p.name == name) {
            return &p;
        }
    }
    return nullptr;
}

const tone_plan& default_plan() {
    return plans()[0];
}

std::vector<std::string> plan_names() {
    std::vector<std::string> names;
    for (const tone_plan& p : plans()) {
        names.push_back(p.name);
    }
    return names;
}

struct tone_player::state {
    tone_gen_descriptor_t* desc = nullptr;  // spandsp's, freed here
    tone_gen_state_t* gen = nullptr;
    bool on = false;
    // Runs on a restart as well as at destruction; nulling the pointers keeps a second call from
    // freeing twice.
    void release() {
        if (gen != nullptr) {
            tone_gen_free(gen);
        }
        if (desc != nullptr) {
            tone_gen_descriptor_free(desc);
        }
        gen = nullptr;
        desc = nullptr;
    }
    ~state() { release(); }
};

tone_player::tone_player() : s_(std::make_unique<state>()) {}
// Defined here, where state is complete, because unique_ptr needs the full type to delete it.
tone_player::~tone_player() = default;

void tone_player::start(const tone_definition& t) {
    // The unused tone 0 has on_ms 0, so starting it stops whatever plays.
    if (t.on_ms <= 0 || t.f1 <= 0) {
        stop();
        return;
    }
    // A continuous tone is one long "on" section repeated.
    s_->release();
    s_->desc = tone_gen_descriptor_init(
        nullptr, t.f1, t.level_dbm0, t.f2, t.f2 > 0 ? t.level_dbm0 : 0,
        t.continuous() ? 1000 : t.on_ms, t.continuous() ? 0 : t.off_ms, 0, 0, 1);
    s_->gen = tone_gen_init(nullptr, s_->desc);
    s_->on = s_->gen != nullptr;
}

void tone_player::stop() {
    s_->on = false;
}

bool tone_player::playing() const {
    return s_->on;
}

void tone_player::render(std::int16_t* out, int n) {
    int done = 0;
    if (s_->on) {
        done = tone_gen(s_->gen, out, n);
    }
    // Fills whatever the generator left unwritten, or the whole block when stopped.
    std::fill(out + done, out + n, std::int16_t{0});
}

}  // namespace sim::audio
