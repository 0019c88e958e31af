// The process's own memory, as the soak and the long call read it: resident
// size and its peak from /proc/self/status, the heap in use from the
// allocator, and the slope of a line fitted through samples (a steady rise,
// whatever its size). Linux and glibc only, as the benchmarks are.
#pragma once

#include <malloc.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct process_status {
    long rss_kb = -1;
    long hwm_kb = -1;
    int threads = -1;
};

inline process_status read_status() {
    process_status s;
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            s.rss_kb = std::stol(line.substr(6));
        } else if (line.rfind("VmHWM:", 0) == 0) {
            s.hwm_kb = std::stol(line.substr(6));
        } else if (line.rfind("Threads:", 0) == 0) {
            s.threads = std::stoi(line.substr(8));
        }
    }
    return s;
}

inline double mib(long kb) {
    return static_cast<double>(kb) / 1024.0;
}

// Bytes the program has allocated and not freed, in KiB (every arena).
inline double heap_kib() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd) / 1024.0;
}

// The slope of the least-squares line through (x, y), per unit of x.
inline double slope(const std::vector<std::pair<double, double>>& points) {
    const double n = static_cast<double>(points.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [x, y] : points) {
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    return points.size() < 3 || d == 0 ? 0.0 : (n * sxy - sx * sy) / d;
}

}  // namespace bench
