// What a port of the emulated card hears, run through a DTMF detector of its
// own: the keys heard, in order. Feed it every frame (a card listener's
// `frame`, on the card's audio thread); read keys() from any thread.
#pragma once

#include <mutex>
#include <string>

#include "sim/audio/card_audio.h"
#include "sim/audio/dtmf.h"

namespace test_support {

class keys_heard {
  public:
    explicit keys_heard(int port) : port_(port) {}
    void frame(const sim::audio::frame_audio& f) {
        std::lock_guard<std::mutex> lock(mu_);
        const auto& samples = f.hears[static_cast<std::size_t>(port_)];
        for (const auto& r : detector_.listen(samples.data(), sim::audio::frame_samples)) {
            if (r.present) {
                keys_ += r.digit;
            }
        }
    }
    std::string keys() const {
        std::lock_guard<std::mutex> lock(mu_);
        return keys_;
    }

  private:
    const int port_;
    mutable std::mutex mu_;
    sim::audio::dtmf_detector detector_;  // guarded by mu_
    std::string keys_;                    // guarded by mu_
};

}  // namespace test_support
