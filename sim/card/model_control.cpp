// The card model, as tests and scenarios drive it beyond its equipment:
// records and events injected, faults that answer requests, devices made
// absent or refusing, and the connections to them.

#include "sim/card/model.h"

namespace sim {

// ---- injection -----------------------------------------------------------------

bool card_model::inject_record(int p, std::vector<unsigned char> record) {
    if (!valid(p)) {
        return false;
    }
    // A short record is padded with zeros and a long one cut, so each injected record has the same
    // size and record[0] can be read even if the caller passed an empty vector.
    record.resize(rxtx::size, 0);
    log("IF%d inject record status %u (%s...)", p, record[0], hex_bytes(record.data(), 40).c_str());
    return queue_record(p, std::move(record));
}

bool card_model::inject_event(int p, const event& e) {
    if (!valid(p)) {
        return false;
    }
    char words[80];
    log("IF%d inject event %s", p, event_words(e, words, sizeof(words)));
    return queue_record(p, make_event_record(e));
}

// One log line for the whole flood, and one change told: a flood that
// overflows the queue does not log each record it loses.
bool card_model::flood_events(int p, const event& e, int count) {
    if (!valid(p) || count < 0) {
        return false;
    }
    const auto rec = make_event_record(e);
    int queued = 0;
    // Enqueue is tried for the full count even after a refusal. With room for 3 and a count of 5,
    // queued ends at 3, the log says 2 discarded and the result is false. A count of 0 queues
    // nothing and returns true.
    for (int i = 0; i < count; ++i) {
        queued += enqueue(p, rec) ? 1 : 0;
    }
    char words[80];
    log("IF%d flood of %d events %s: %d queued, %d discarded (receive queue full)", p, count,
        event_words(e, words, sizeof(words)), queued, count - queued);
    if (queued > 0 && hooks_.queued) {
        hooks_.queued(p);
    }
    changed();
    return queued == count;
}

bool card_model::set_voice_paused(int p, bool paused) {
    if (!valid(p)) {
        return false;
    }
    // Pausing only keeps new voice out: queue_voice returns early while the flag is set, and
    // nothing here removes voice that already waits.
    ports_[idx(p)].voice_paused = paused;
    log("IF%d voice %s", p, paused ? "paused" : "resumed");
    if (hooks_.queued) {
        hooks_.queued(p);  // a pending receive re-checks what it gets
    }
    changed();
    return true;
}

bool card_model::set_alarms(int p, std::uint32_t flags) {
    if (!valid(p)) {
        return false;
    }
    ports_[idx(p)].alarms = flags;
    log("IF%d alarms 0x%X", p, flags);
    changed();
    return true;
}

// ---- faults ------------------------------------------------------------------------

int card_model::add_fault(const fault& f) {
    // Neither remove_fault nor clear_faults winds this counter back, so the id of a fault that is
    // gone is not given to the next one.
    int id = next_fault_id_++;
    faults_.push_back(fault_slot{id, f, 0});
    // Indexed by the value of f.what, so the strings must stay in the order of that enum's
    // members.
    static const char* effects[] = {"return code", "request fails", "connection dropped"};
    log("fault %d armed: port %d request 0x%X%s%s: %s 0x%02X, %d times", id, f.port, f.request,
        f.mgmt_code ? " mgmt " : "", f.mgmt_code ? std::to_string(*f.mgmt_code).c_str() : "",
        effects[static_cast<int>(f.what)], f.return_code, f.times);
    return id;
}

void card_model::remove_fault(int id) {
    faults_.erase(std::remove_if(faults_.begin(), faults_.end(),
                                 [id](const fault_slot& s) { return s.id == id; }),
                  faults_.end());
}

void card_model::clear_faults() {
    faults_.clear();
    log("faults cleared");
}

int card_model::fault_hits(int id) const {
    for (const auto& s : faults_) {
        if (s.id == id) {
            return s.hits;
        }
    }
    return -1;  // gone (used up or removed)
}

// Takes the first fault that fits, in the order they were armed, and charges one use to it. A
// later fault that also fits keeps its count until the earlier one is used up or removed. A
// fault's port of -1 fits any port.
std::optional<card_model::fault_hit> card_model::match_fault(int p, std::uint32_t request,
                                                             const unsigned char* mgmt_rec) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        const fault& f = it->f;
        if ((f.port != -1 && f.port != p) || f.request != request) {
            continue;
        }
        // The finer filters are compared only when the caller passes a management record; without
        // one, port and request alone decide.
        if (mgmt_rec != nullptr) {
            std::uint8_t code = mgmt_rec[mgmt::command];
            const unsigned char* d = mgmt_rec + mgmt::data;
            if (f.mgmt_code && *f.mgmt_code != code) {
                continue;
            }
            if (f.tdm_cmd && (code != cmd::tdm_api || get_u32(d) != *f.tdm_cmd)) {
                continue;
            }
            if (f.port_api_op && (code != cmd::port_api || d[port_api::op] != *f.port_api_op)) {
                continue;
            }
            if (f.port_api_action &&
                (code != cmd::port_api || d[port_api::action] != *f.port_api_action)) {
                continue;
            }
        }
        // The hit is copied out before the fault may be erased, as erasing invalidates both it and
        // f.
        fault_hit hit{f.what, f.return_code, it->id};
        ++it->hits;
        // A fault armed with times 2 answers two requests and is erased on the second, after which
        // fault_hits gives -1 for it. One armed with 0 never counts down and stays until it is
        // removed.
        if (it->f.times > 0 && --it->f.times == 0) {
            faults_.erase(it);
        }
        return hit;
    }
    return std::nullopt;
}

// ---- devices -----------------------------------------------------------------------

void card_model::set_actual(int p, device_availability a) {
    port& pt = ports_[idx(p)];
    if (pt.actual != a) {
        log("IF%d device %s", p,
            a == device_availability::present  ? "present"
            : a == device_availability::absent ? "absent"
                                               : "refusing connections");
    }
    pt.actual = a;
    changed();
}

void card_model::connection_opened(int p, std::uint64_t conn) {
    port& pt = ports_[idx(p)];
    ++pt.connections;
    log("IF%d conn %llu opened (%d open)", p, static_cast<unsigned long long>(conn),
        pt.connections);
    changed();
}

void card_model::connection_closed(int p, std::uint64_t conn) {
    port& pt = ports_[idx(p)];
    --pt.connections;
    // Only voice is erased below, so pt.records needs no change: the receive queue reckons the
    // voice waiting as queue.size() - records.
    if (pt.connections == 0) {
        // The device's last handle is closed: the driver forgets the voice it
        // queued for it (records and events stay for the next open).
        pt.queue.erase(std::remove_if(pt.queue.begin(), pt.queue.end(),
                                      [](const queued_record& r) { return r.voice.has_value(); }),
                       pt.queue.end());
        // The next program to open it starts afresh.
        pt.received = false;
        // With received cleared, queue_voice counts the voice lost to a full queue here again
        // instead of logging it.
        pt.voice_untaken = 0;
    }
    log("IF%d conn %llu closed (%d open)", p, static_cast<unsigned long long>(conn),
        pt.connections);
    changed();
}

}  // namespace sim
