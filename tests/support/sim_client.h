// A raw device client for the emulator's tests: builds the driver's records by
// hand (offsets from sim/card/records.h) and sends them through the real transport.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_wire.h"
#include "platform/platform.h"
#include "sim/card/records.h"

namespace test_support {

using bytes = std::vector<unsigned char>;

// A reply, or a failed request (false). Unlike result it always
// holds a vector, which keeps GCC's flow analysis quiet.
struct result {
    // Stays false in the empty result that client returns on failure. Its vector then has no
    // elements, so test the result before indexing into it.
    bool ok = false;
    bytes b;
    explicit operator bool() const { return ok; }
    bool has_value() const { return ok; }
    bytes& operator*() { return b; }
    const bytes& operator*() const { return b; }
    bytes* operator->() { return &b; }
};

// Owns one device handle from construction to close() or destruction. Copying is deleted because
// two owners would close the same handle. A failed open does not throw, so check ok() first.
class client {
  public:
    explicit client(const std::string& path) : h_(platform::device_open(path.c_str())) {}
    ~client() { close(); }
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    bool ok() const { return h_.valid(); }
    void close() {
        if (h_.valid()) {
            platform::device_close(h_);
        }
        // Clearing the handle lets the destructor run after an explicit close() without closing
        // twice.
        h_ = {};
    }
    // The handle is only lent: it must not be closed by the caller or used after close().
    platform::device_handle handle() const { return h_; }

    // A management command: the reply record, or nothing when the request failed.
    result mgmt(std::uint8_t code, std::uint16_t data_len, const bytes& data = {},
                std::size_t data_at = 0) {
        // One buffer serves as request and reply, so the reply overwrites the request in place.
        bytes r(sim::mgmt::size, 0);
        r[sim::mgmt::is_request] = 1;
        r[sim::mgmt::command] = code;
        sim::put_u16(&r[sim::mgmt::data_len], data_len);
        // Preset to a non-zero value, so that a 0 found here afterwards was written by the reply.
        r[sim::mgmt::return_code] = 0xAA;
        if (!data.empty()) {
            // The caller must keep data_at plus data.size() inside the record. data_len is sent as
            // given and is not derived from data, so a test can make the two disagree.
            std::memcpy(&r[sim::mgmt::data + data_at], data.data(), data.size());
        }
        std::uint32_t got = 0;
        // A reply of any other length counts as failure. Success means only that the exchange took
        // place; the command's own outcome is in the return code, read with rc_of().
        if (!platform::device_control(h_, sim::control::management, r.data(),
                                      static_cast<std::uint32_t>(r.size()), r.data(),
                                      static_cast<std::uint32_t>(r.size()), &got) ||
            got != sim::mgmt::size) {
            return {};
        }
        return {true, std::move(r)};
    }

    result tdm(std::uint32_t cmd) {
        bytes d(sim::tdm::size, 0);
        sim::put_u32(d.data(), cmd);
        return mgmt(sim::cmd::tdm_api, sim::tdm::size, d);
    }

    result port_api(std::uint8_t op, std::uint8_t action, std::uint8_t tone = 0) {
        bytes d(sim::mgmt::data_size, 0);
        d[sim::port_api::op] = op;
        d[sim::port_api::action] = action;
        d[sim::port_api::tone] = tone;
        // The buffer spans the full data area, while the length field announces only the port_api
        // size.
        return mgmt(sim::cmd::port_api, sim::port_api::size, d);
    }

    result receive() {
        bytes r(sim::rxtx::size, 0);
        std::uint32_t got = 0;
        if (!platform::device_control(h_, sim::control::receive, nullptr, 0, r.data(),
                                      static_cast<std::uint32_t>(r.size()), &got) ||
            got != r.size()) {
            return {};
        }
        return {true, std::move(r)};
    }

    // Receives until a record that is not voice arrives (or `limit` records).
    result receive_non_voice(int limit = 500) {
        for (int i = 0; i < limit; ++i) {
            auto r = receive();
            if (!r) {
                return {};
            }
            if ((*r)[0] != sim::rxtx::status_voice) {
                return r;
            }
        }
        // Reaching the limit looks the same to the caller as a failed receive.
        return {};
    }

    // rec is also the reply buffer, so its contents may change; it is not const for that reason.
    bool transmit(bytes& rec) {
        std::uint32_t got = 0;
        return platform::device_control(h_, sim::control::transmit, rec.data(),
                                        static_cast<std::uint32_t>(rec.size()), rec.data(),
                                        static_cast<std::uint32_t>(rec.size()), &got) &&
               got == rec.size();
    }

  private:
    platform::device_handle h_;
};

inline std::uint8_t rc_of(const bytes& r) {
    return r[sim::mgmt::return_code];
}
// Points into r, so it is valid only while that record lives and is not resized.
inline const unsigned char* data_of(const bytes& r) {
    return r.data() + sim::mgmt::data;
}

}  // namespace test_support
