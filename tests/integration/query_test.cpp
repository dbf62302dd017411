// getTime's exchange against a scripted UDP server on loopback.
#include "sntp/query.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <thread>

#include "common/failure.hpp"
#include "e2e/isolation.hpp"
#include "sntp/packet.hpp"
#include "support/child_processes.hpp"
#include "support/scripted_resolver.hpp"
#include "support/scripted_server.hpp"

namespace clocksync {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;

constexpr auto ShortWait = 400ms;

int openDescriptors() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (::readdir(dir) != nullptr) {
        ++count;
    }
    ::closedir(dir);
    return count;
}

UnixSeconds query(const ScriptedServer& server, std::chrono::milliseconds wait = ShortWait) {
    return queryTime("127.0.0.1", server.port(), wait).seconds;
}

TEST(Query, SendsOne48ByteClientRequestAndReturnsTheTransmitSecondsWithTheDeadline) {
    ScriptedServer server(
        testing::answerWith(testing::replyWithSeconds(TIME_1970 + 60, 0xFFFFFFFF)));
    const auto before = std::chrono::steady_clock::now();
    const ServerTime answer = queryTime("127.0.0.1", server.port(), ShortWait);
    const auto after = std::chrono::steady_clock::now();
    EXPECT_EQ(answer.seconds, 60);
    // The deadline of this exchange, which ran from its start: no later, and not extended.
    EXPECT_GE(answer.deadline, before + ShortWait);
    EXPECT_LE(answer.deadline, after + ShortWait);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].bytes.size(), 48u);
    std::vector<std::byte> header(40);
    header[0] = std::byte{0x1B};
    EXPECT_EQ(std::vector(requests[0].bytes.begin(), requests[0].bytes.begin() + 40), header);
    EXPECT_NE(testing::transmitField(requests[0].bytes), std::vector<std::byte>(8))
        << "the transmit timestamp carries the exchange's nonce";
}

TEST(Query, ResolvesTheHostName) {
    ScriptedServer server(testing::answerWith(testing::replyWithSeconds(TIME_1970 + 3)));
    EXPECT_EQ(queryTime("localhost", server.port(), ShortWait).seconds, 3);
}

TEST(Query, EveryCallIsAnExchangeOfItsOwnFromItsOwnSocket) {
    std::uint32_t next = TIME_1970 + 100;
    ScriptedServer server([&next](ScriptedServer& self, const ScriptedServer::Request& request) {
        self.reply(request, testing::replyWithSeconds(next++));
    });
    EXPECT_EQ(query(server), 100);
    EXPECT_EQ(query(server), 101);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].from.sin_port, requests[1].from.sin_port);
    EXPECT_NE(testing::transmitField(requests[0].bytes), testing::transmitField(requests[1].bytes))
        << "each exchange draws a nonce of its own";
}

// What a forger who knows the server's address and port, but never saw the request, sends from
// there: each kind, made for the request it races.
struct ForgeryCase {
    const char* name;
    std::function<std::vector<std::byte>(const std::vector<std::byte>& request)> forged;
};

void PrintTo(const ForgeryCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<std::byte> withOrigin(std::vector<std::byte> origin) {
    auto forged = testing::replyWithSeconds(TIME_1970 + 666);
    std::copy(origin.begin(), origin.end(), forged.begin() + 24);
    return forged;
}

std::vector<std::byte> nonceWithByteOff(const std::vector<std::byte>& request, std::size_t at) {
    auto nonce = testing::transmitField(request);
    nonce[at] ^= std::byte{0x01};
    return nonce;
}

class Forgery : public ::testing::TestWithParam<ForgeryCase> {};

TEST_P(Forgery, NeitherSetsTheTimeNorEndsTheExchange) {
    const auto& forged = GetParam().forged;
    ScriptedServer racing([&forged](ScriptedServer& self, const ScriptedServer::Request& request) {
        self.forge(request, forged(request.bytes));
        self.reply(request, testing::replyWithSeconds(TIME_1970 + 42));
    });
    EXPECT_EQ(query(racing), 42) << "the honest reply after the forgery";

    ScriptedServer alone([&forged](ScriptedServer& self, const ScriptedServer::Request& request) {
        for (int i = 0; i < 20; ++i) {
            self.forge(request, forged(request.bytes));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(query(alone), Failure);
    EXPECT_GE(std::chrono::steady_clock::now() - start, ShortWait) << "ended before the deadline";
}

INSTANTIATE_TEST_SUITE_P(
    FromTheServersPort, Forgery,
    ::testing::Values(
        // As every reply to a request with a zero transmit timestamp would be.
        ForgeryCase{"ZeroOrigin",
                    [](const auto&) { return withOrigin(std::vector<std::byte>(8)); }},
        ForgeryCase{"FirstByteOff",
                    [](const auto& request) { return withOrigin(nonceWithByteOff(request, 0)); }},
        ForgeryCase{"LastByteOff",
                    [](const auto& request) { return withOrigin(nonceWithByteOff(request, 7)); }},
        // The nonce where the request has it, not in the origin field.
        ForgeryCase{"TheRequestSentBack", [](const auto& request) { return request; }},
        ForgeryCase{"Empty", [](const auto&) { return std::vector<std::byte>{}; }},
        // Too short to hold the whole origin field, though what it holds of it is right.
        ForgeryCase{"CutInTheOriginField",
                    [](const auto& request) {
                        auto forged = testing::echoing(request, testing::replyWithSeconds(0));
                        forged.resize(31);
                        return forged;
                    }},
        ForgeryCase{"ShortWithAWrongOrigin",
                    [](const auto& request) {
                        auto forged = withOrigin(nonceWithByteOff(request, 3));
                        forged.resize(47);
                        return forged;
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Query, TakesNotTheFirstExchangesReplyReplayedInTheSecond) {
    std::vector<std::byte> firstReply;
    ScriptedServer server([&firstReply](ScriptedServer& self,
                                        const ScriptedServer::Request& request) {
        if (firstReply.empty()) {
            firstReply = testing::echoing(request.bytes, testing::replyWithSeconds(TIME_1970 + 1));
            self.forge(request, firstReply);
            return;
        }
        self.forge(request, firstReply);
        self.reply(request, testing::replyWithSeconds(TIME_1970 + 2));
    });
    EXPECT_EQ(query(server), 1);
    EXPECT_EQ(query(server), 2) << "the first reply, replayed, answers the first request only";
}

// A short reply that echoes the nonce comes from one who saw the request: it is judged, and
// refused, at once.
TEST(Query, FailsAtOnceOnAShortReplyThatEchoesTheNonce) {
    auto reply = testing::replyWithSeconds(TIME_1970 + 1);
    reply.resize(32);
    ScriptedServer server(testing::answerWith(reply));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(queryTime("127.0.0.1", server.port(), 5s), Failure);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Query, IgnoresADatagramFromAnotherPortAndTakesTheServersReply) {
    ScriptedServer server([](ScriptedServer& self, const ScriptedServer::Request& request) {
        self.replyFromOtherPort(request, testing::replyWithSeconds(TIME_1970 + 666));
        self.reply(request, testing::replyWithSeconds(TIME_1970 + 42));
    });
    EXPECT_EQ(query(server), 42);
}

TEST(Query, FailsAtTheDeadlineWhenOnlyDecoysArrive) {
    ScriptedServer server([](ScriptedServer& self, const ScriptedServer::Request& request) {
        for (int i = 0; i < 50; ++i) {
            self.replyFromOtherPort(request, testing::replyWithSeconds(TIME_1970 + 666));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(query(server), Failure);
    EXPECT_GE(std::chrono::steady_clock::now() - start, ShortWait);
}

TEST(Query, FailsAtTheDeadlineWhenTheServerIsSilent) {
    ScriptedServer server(testing::stayingSilent());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(query(server), Failure);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, ShortWait);
    EXPECT_LT(waited, ShortWait + 1s);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Query, FailsAtOnceWhenNothingListens) {
    // The port of a server that has gone away: the system answers "port unreachable".
    std::uint16_t closedPort;
    {
        ScriptedServer gone(testing::stayingSilent());
        closedPort = gone.port();
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(queryTime("127.0.0.1", closedPort, 5s), Failure);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Query, FailsWhenTheNameDoesNotResolve) {
    EXPECT_THROW(queryTime("no-such-host.invalid", 123, ShortWait), Failure);
}

TEST(Query, FailsOnAReplyOfAnyLengthButExactly48) {
    for (const std::size_t size : {32, 47, 49, 1024, 1025, 1500, 9000}) {
        auto reply = testing::replyWithSeconds(TIME_1970 + 1);
        reply.resize(size);
        ScriptedServer server(testing::answerWith(reply));
        EXPECT_THROW(query(server), Failure) << size << " bytes";
    }
}

TEST(Query, LeavesNoSocketOpenOnAnyPath) {
    const int before = openDescriptors();
    {
        ScriptedServer good(testing::answerWith(testing::replyWithSeconds(TIME_1970)));
        ScriptedServer silent(testing::stayingSilent());
        ScriptedServer shortReply(testing::answerWith(std::vector<std::byte>(47)));
        const int withServers = openDescriptors();
        EXPECT_NO_THROW(query(good));
        EXPECT_THROW(query(silent, 100ms), Failure);
        EXPECT_THROW(query(shortReply), Failure);
        EXPECT_THROW(queryTime("no-such-host.invalid", 123, ShortWait), Failure);
        EXPECT_EQ(openDescriptors(), withServers);
    }
    EXPECT_EQ(openDescriptors(), before);
}

// The built-in name, which the namespace's own resolver serves as it is told.
class QueryByName : public ::testing::Test {
  protected:
    using Behaviour = testing::ScriptedResolver::Behaviour;
    void TearDown() override { testing::builtInNameResolver().behave(Behaviour::Answers); }
    static void resolverDoes(Behaviour behaviour) {
        testing::builtInNameResolver().behave(behaviour);
    }
};

TEST_F(QueryByName, FailsAtTheDeadlineWhenTheLookupNeverEndsAndSendsNothing) {
    ScriptedServer server(testing::answerWith(testing::replyWithSeconds(TIME_1970 + 5)));
    for (const auto behaviour : {Behaviour::Silent, Behaviour::TruncatedThenSilentOverTcp}) {
        resolverDoes(behaviour);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(queryTime(TimeServer, server.port(), ShortWait), Failure);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, ShortWait);
        EXPECT_LT(waited, ShortWait + 1s);
    }
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_TRUE(testing::childProcesses().empty()) << "the lookup's process is left behind";
}

// The lookup's time counts against the exchange: a reply that would come in time after the
// request comes too late after a slow lookup.
TEST_F(QueryByName, TheLookupAndTheReplyShareOneDeadline) {
    resolverDoes(Behaviour::AnswersLate);
    const std::chrono::milliseconds replyDelay = 1s;
    const auto timeout = testing::ScriptedResolver::SlowAnswer + replyDelay / 2;
    ScriptedServer server(
        [replyDelay](ScriptedServer& self, const ScriptedServer::Request& request) {
            std::this_thread::sleep_for(replyDelay);
            self.reply(request, testing::replyWithSeconds(TIME_1970 + 7));
        });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(queryTime(TimeServer, server.port(), timeout), Failure);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, timeout);
    EXPECT_LT(waited, timeout + 500ms);
    EXPECT_EQ(server.requests().size(), 1u);

    // Given the time for both, the same exchange succeeds.
    EXPECT_EQ(queryTime(TimeServer, server.port(), timeout + replyDelay).seconds, 7);
}

TEST_F(QueryByName, LeavesNoDescriptorAndNoProcessAfterALookupOnAnyPath) {
    ScriptedServer server(testing::answerWith(testing::replyWithSeconds(TIME_1970 + 9)));
    const int before = openDescriptors();
    EXPECT_EQ(queryTime(TimeServer, server.port(), ShortWait).seconds, 9);
    resolverDoes(Behaviour::NoSuchName);
    EXPECT_THROW(queryTime(TimeServer, server.port(), ShortWait), Failure);
    resolverDoes(Behaviour::Silent);
    EXPECT_THROW(queryTime(TimeServer, server.port(), ShortWait), Failure);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_TRUE(testing::childProcesses().empty()) << "a lookup's process is left behind";
}

}  // namespace
}  // namespace clocksync
