// The emulated card's audio: what one second of card time costs with all
// four ports talking (each says its test signal), each hearing its peer's
// voice through voice records (IF0<->IF1, IF2<->IF3, as a bridge would carry
// them: said -> G.711 record -> checked -> heard) and all eight WAV files
// being recorded. Reports
//   cpu_ms_per_card_s  processor time per second of card time
//   share_of_core      the same as a share of one core running in real time
//                      (goal: below 0.05)
// The card's clock is the benchmark's own, so the measure is the work alone,
// without the real-time waits.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/audio/card_audio.h"
#include "sim/card/records.h"

namespace {

void audio_card_second(benchmark::State& state) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "k716-audio-bench-XXXXXX").string();
    const std::string dir = mkdtemp(tmpl.data());
    sim::audio::audio_config cfg;
    cfg.record_dir = dir;
    cfg.clock_thread = false;
    sim::audio::card_audio audio(cfg);
    std::uint64_t now = 0;
    if (!audio.start([&] { return now; }, nullptr)) {
        state.SkipWithError("recordings could not be opened");
        return;
    }
    for (int p = 0; p < 4; ++p) {
        audio.set_talking(p, true);
    }
    std::vector<unsigned char> rec(sim::rxtx::size);
    std::uint64_t sequence = 0;
    const std::clock_t cpu0 = std::clock();
    for (auto _ : state) {
        for (int f = 0; f < 1000 / sim::audio::frame_ms; ++f) {
            now += sim::audio::frame_ms;
            audio.advance();
            for (int p = 0; p < 4; ++p) {
                std::uint8_t samples[sim::audio::frame_samples];
                const std::uint32_t frame = audio.said_frame(p, samples);
                sim::make_voice(rec.data(), p, ++sequence, 1, true, frame, samples);
                auto v = sim::decode_voice(rec);
                benchmark::DoNotOptimize(v);
                audio.transmitted(p ^ 1, p, frame, rec.data() + sim::voice::samples);
            }
        }
    }
    const double cpu_s = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
    const double per_card_s = cpu_s / static_cast<double>(state.iterations());
    state.counters["cpu_ms_per_card_s"] = per_card_s * 1000.0;
    state.counters["share_of_core"] = per_card_s;
    audio.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(audio_card_second)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
