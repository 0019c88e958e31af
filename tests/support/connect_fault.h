// Fault injection below the device client: makes a chosen connect() of this
// process fail with ECONNREFUSED, as a driver that refuses an open would. Only
// test binaries that link connect_fault.cpp get it; it replaces the host's
// connect() for the whole process and passes every other call through.
#pragma once

namespace test_support {

// The `nth` next connect() (1: the very next) fails; the others succeed.
void refuse_connect(int nth);
// Forgets a refusal that has not struck yet.
void clear_connect_faults();

}  // namespace test_support
