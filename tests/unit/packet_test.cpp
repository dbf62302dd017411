#include "sntp/packet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/failure.hpp"

namespace clocksync {
namespace {

std::vector<std::byte> packetOf(std::size_t size, std::uint32_t word10, std::uint32_t word11 = 0,
                                std::byte header = std::byte{0x24}) {
    std::vector<std::byte> packet(size);
    if (size > 0) {
        packet[0] = header;
    }
    for (int i = 0; i < 4 && 40 + i < static_cast<int>(size); ++i) {
        packet[static_cast<std::size_t>(40 + i)] = static_cast<std::byte>(word10 >> (24 - 8 * i));
    }
    for (int i = 0; i < 4 && 44 + i < static_cast<int>(size); ++i) {
        packet[static_cast<std::size_t>(44 + i)] = static_cast<std::byte>(word11 >> (24 - 8 * i));
    }
    return packet;
}

constexpr Nonce SomeNonce{std::byte{0x01}, std::byte{0x23}, std::byte{0x45}, std::byte{0x67},
                          std::byte{0x89}, std::byte{0xAB}, std::byte{0xCD}, std::byte{0xEF}};

TEST(Request, IsClientModeVersion3WithTheNonceInTheTransmitTimestampAndOtherwiseZero) {
    const Packet request = buildRequest(SomeNonce);
    std::array<std::byte, 48> expected{};
    expected[0] = std::byte{0x1B};
    std::copy(SomeNonce.begin(), SomeNonce.end(), expected.begin() + 40);
    EXPECT_EQ(request, expected);
}

// A datagram of size bytes whose origin field (bytes 24-31, as far as it reaches) holds origin.
std::vector<std::byte> withOrigin(std::size_t size, const Nonce& origin) {
    auto datagram = packetOf(size, TIME_1970 + 1);
    for (std::size_t i = 0; i < origin.size() && 24 + i < size; ++i) {
        datagram[24 + i] = origin[i];
    }
    return datagram;
}

std::vector<std::byte> requestBytes() {
    const Packet request = buildRequest(SomeNonce);
    return {request.begin(), request.end()};
}

Nonce flipped(Nonce nonce, std::size_t at) {
    nonce[at] ^= std::byte{0x10};
    return nonce;
}

struct AnswerCase {
    const char* name;
    std::vector<std::byte> datagram;
    bool answers;
};

void PrintTo(const AnswerCase& c, std::ostream* out) {
    *out << c.name;
}

class Answers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answers, OnlyWhenTheOriginFieldHoldsTheWholeNonce) {
    EXPECT_EQ(answers(GetParam().datagram, SomeNonce), GetParam().answers);
}

// Whatever the length, as long as it holds the field: whether it is a reply is decodeReply's call.
INSTANTIATE_TEST_SUITE_P(
    OriginField, Answers,
    ::testing::Values(AnswerCase{"Echoed", withOrigin(48, SomeNonce), true},
                      AnswerCase{"EchoedInAShortDatagram", withOrigin(32, SomeNonce), true},
                      AnswerCase{"EchoedInALongDatagram", withOrigin(1024, SomeNonce), true},
                      AnswerCase{"ZeroOrigin", withOrigin(48, Nonce{}), false},
                      AnswerCase{"FirstByteOff", withOrigin(48, flipped(SomeNonce, 0)), false},
                      AnswerCase{"LastByteOff", withOrigin(48, flipped(SomeNonce, 7)), false},
                      AnswerCase{"CutInTheField", withOrigin(31, SomeNonce), false},
                      AnswerCase{"Empty", {}, false},
                      // The nonce in the transmit timestamp, as a request looped back holds it.
                      AnswerCase{"TheRequestItself", requestBytes(), false}),
    [](const auto& info) { return std::string(info.param.name); });

struct DecodeCase {
    const char* name;
    std::uint32_t word10;
    std::uint32_t word11;
    UnixSeconds expected;
};

class DecodeReply : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeReply, ReturnsTransmitSecondsSinceUnixEpoch) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(decodeReply(packetOf(48, c.word10, c.word11)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Word10, DecodeReply,
    ::testing::Values(DecodeCase{"UnixEpoch", TIME_1970, 0, 0},
                      DecodeCase{"OneMinuteIn", TIME_1970 + 60, 0, 60},
                      DecodeCase{"NtpEpochIsNegative", 0, 0, -2208988800LL},
                      DecodeCase{"OneBeforeUnixEpoch", TIME_1970 - 1, 0, -1},
                      DecodeCase{"LastEra0SecondDoesNotOverflow", 0xFFFFFFFFu, 0, 2085978495LL},
                      DecodeCase{"HighBitSet", 0x80000000u, 0, 2147483648LL - 2208988800LL},
                      DecodeCase{"FractionJustBelowOneSecondIsDropped", TIME_1970 + 5, 0xFFFFFFFFu,
                                 5},
                      DecodeCase{"HalfSecondIsNotRoundedUp", TIME_1970 + 5, 0x80000000u, 5},
                      DecodeCase{"RecentTime", 3974669705u, 0x12345678u, 1765680905}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeReply, AcceptsAnyHeader) {
    // Mode 3 (a client's), leap indicator 3, version 0, stratum 0: never judged.
    for (const std::byte header :
         {std::byte{0x1B}, std::byte{0xC0}, std::byte{0xFF}, std::byte{0}}) {
        auto packet = packetOf(48, TIME_1970 + 7, 0, header);
        EXPECT_EQ(decodeReply(packet), 7) << "header " << std::to_integer<int>(header);
    }
}

TEST(DecodeReply, RefusesEveryLengthButExactly48) {
    for (const std::size_t size : {0, 1, 44, 47, 49, 64, 1024}) {
        EXPECT_THROW(decodeReply(packetOf(size, TIME_1970 + 1)), Failure) << size << " bytes";
    }
}

}  // namespace
}  // namespace clocksync
