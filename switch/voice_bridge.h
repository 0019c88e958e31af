// The voice bridge: every voice record received on one port of a connected
// call is transmitted, unchanged, on the other.
#pragma once

class velkor_interface;
struct rxtx_record;

// The received-data member of the port callbacks; runs on the receiving
// port's receive thread with that port's own receive buffer.
void on_rx_data(velkor_interface* port, rxtx_record* record);
