// Call-progress tones: the plans the card's tone generator can follow and the
// generator itself. Tones are numbered as the port API numbers them (1 dial,
// 2 busy, 3 ring-back, 4 congestion); 0 is no tone.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim::audio {

inline constexpr int tone_count = 5;  // 0 (none) .. 4 (congestion)

struct tone_definition {
    int f1 = 0, f2 = 0;    // Hz; f2 0 for a single frequency
    int level_dbm0 = -13;  // per frequency
    int on_ms = 0;         // 0: no tone
    int off_ms = 0;        // 0: continuous
    bool continuous() const { return off_ms == 0; }
};

struct tone_plan {
    std::string name;
    std::array<tone_definition, tone_count> tones;  // [0] unused
};

// "north-american" (the default) and "europe-425". Nothing for another name.
const tone_plan* find_plan(std::string_view name);
const tone_plan& default_plan();
std::vector<std::string> plan_names();

// Renders one port's tone: start() replaces whatever plays, from the start of
// its cadence. Not thread-safe (one owner).
class tone_player {
  public:
    tone_player();
    ~tone_player();
    tone_player(const tone_player&) = delete;
    tone_player& operator=(const tone_player&) = delete;

    void start(const tone_definition& t);
    void stop();
    bool playing() const;
    // Writes n samples: the tone's cadence, or silence.
    void render(std::int16_t* out, int n);

  private:
    struct state;
    std::unique_ptr<state> s_;
};

}  // namespace sim::audio
