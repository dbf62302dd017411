// libFuzzer target: any datagram through reply decoding and, when it decodes, through the UTC
// breakdown and back; any eight bytes as Unix seconds through the same round trip. A broken
// invariant aborts, which the fuzzer reports as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "common/calendar.hpp"
#include "common/failure.hpp"
#include "sntp/packet.hpp"

namespace {

using namespace clocksync;

void require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// Breaks t down, checks every field is in its range and the weekday fits the day count, and
// that the record made from it names t again. Times the calendar refuses must be out of range.
void roundTrip(UnixSeconds t) {
    CalendarTime utc;
    try {
        utc = breakDownUtc(t);
    } catch (const Failure&) {
        require(t < 0 || t > LatestBreakableTime);
        return;
    }
    require(t >= 0 && t <= LatestBreakableTime);
    require(utc.year >= 1970 && utc.year <= 9999);
    require(utc.month >= 1 && utc.month <= 12);
    require(utc.day >= 1 && utc.day <= 31);
    require(utc.hour >= 0 && utc.hour <= 23);
    require(utc.minute >= 0 && utc.minute <= 59);
    require(utc.second >= 0 && utc.second <= 59);
    require(utc.weekday == static_cast<int>((t / 86400 + 4) % 7));  // 1970-01-01 was a Thursday
    const SystemTime record = toSystemTime(utc);
    require(record.wMilliseconds == 0);
    require(unixSecondsOf(record) == t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> datagram(reinterpret_cast<const std::byte*>(data), size);
    try {
        const UnixSeconds t = decodeReply(datagram);
        require(size == PacketSize);
        const std::uint32_t word10 = static_cast<std::uint32_t>(data[40]) << 24 |
                                     static_cast<std::uint32_t>(data[41]) << 16 |
                                     static_cast<std::uint32_t>(data[42]) << 8 | data[43];
        require(t == static_cast<UnixSeconds>(word10) - static_cast<UnixSeconds>(TIME_1970));
        roundTrip(t);
    } catch (const Failure&) {
        require(size != PacketSize);
    }
    if (size >= sizeof(UnixSeconds)) {
        UnixSeconds t;
        std::memcpy(&t, data, sizeof t);
        roundTrip(t);
    }
    return 0;
}
