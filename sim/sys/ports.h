// The card's ports, IF0 .. IF3: the one number every floor of the emulator
// counts them by (the recordings, the picture, the model, the devices).
#pragma once

namespace sim {

inline constexpr int port_count = 4;

}  // namespace sim
