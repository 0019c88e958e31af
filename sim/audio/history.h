// A bounded history: the newest `capacity` items of a sequence numbered from
// 0, held in storage taken (and touched) once at construction, so that a card
// serving for hours keeps the same memory as one serving for minutes. Not
// thread-safe (one owner).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::audio {

template <class T>
class history {
  public:
    explicit history(std::size_t capacity) : items_(capacity == 0 ? 1 : capacity) {}

    void push(const T& item) {
        items_[total_ % items_.size()] = item;
        ++total_;
    }
    std::uint64_t total() const { return total_; }  // items ever pushed
    // The oldest item still held (items before it are gone).
    std::uint64_t first() const { return total_ > items_.size() ? total_ - items_.size() : 0; }
    // Item i, for first() <= i < total().
    const T& at(std::uint64_t i) const { return items_[i % items_.size()]; }
    T& at(std::uint64_t i) { return items_[i % items_.size()]; }
    // Items from `from` (or the oldest held) to the newest, in order; the
    // index of the first one copied in *start.
    std::vector<T> since(std::uint64_t from, std::uint64_t* start) const {
        const std::uint64_t s = from < first() ? first() : from;
        std::vector<T> out;
        if (s < total_) {
            out.reserve(static_cast<std::size_t>(total_ - s));
            for (std::uint64_t i = s; i < total_; ++i) {
                out.push_back(at(i));
            }
        }
        *start = s;
        return out;
    }

  private:
    std::vector<T> items_;
    std::uint64_t total_ = 0;
};

}  // namespace sim::audio
