#include "outcomes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include "isolation.hpp"
#include "sntp/query.hpp"

namespace clocksync::testing {

namespace {

using namespace std::chrono_literals;

// 10,000 decoys in bursts of 200 every 90 ms reach until about 4.4 s into the 5 s wait.
constexpr std::size_t DecoyBurst = 200;
constexpr auto DecoyPause = 90ms;
constexpr std::size_t DecoyFlood = 10'000;

}  // namespace

void expectFreshClientRequest(const std::vector<std::byte>& request) {
    // Every nonce this test program has seen, over all its runs.
    static std::set<std::uint64_t> seen;
    ASSERT_EQ(request.size(), 48u);
    std::vector<std::byte> header(40, std::byte{0});
    header[0] = std::byte{0x1B};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), request.begin()))
        << "0x1B, then zeros up to the transmit timestamp";
    std::uint64_t nonce = 0;
    for (const std::byte b : transmitField(request)) {
        nonce = nonce << 8 | std::to_integer<std::uint64_t>(b);
    }
    EXPECT_TRUE(seen.insert(nonce).second)
        << "the transmit timestamp repeats one of an earlier request";
}

Reply secondsAt(std::uint32_t ntpSeconds, std::uint32_t fraction) {
    return [datagram = replyWithSeconds(ntpSeconds, fraction)] { return datagram; };
}

Reply ofSize(std::size_t size) {
    auto datagram = replyWithSeconds(SummerTimeBegins);
    datagram.resize(size);
    return [datagram] { return datagram; };
}

Reply withNonsenseHeader(Reply reply) {
    return [reply] {
        auto datagram = reply();
        std::fill(datagram.begin(), datagram.begin() + 40, std::byte{0xA5});
        datagram[0] = std::byte{0xDB};
        datagram[1] = std::byte{0};
        return datagram;
    };
}

namespace {

// The datagrams a forger who knows the server's address and port but not the request sends.
std::vector<std::vector<std::byte>> forgeriesFor(const std::vector<std::byte>& request) {
    const auto withOrigin = [](std::vector<std::byte> origin) {
        auto forged = replyWithSeconds(DecoyServed);
        std::copy(origin.begin(), origin.end(), forged.begin() + 24);
        return forged;
    };
    auto firstByteOff = transmitField(request);
    if (firstByteOff.empty()) {
        return {};  // not a request to forge an answer to; the request check says so
    }
    auto lastByteOff = firstByteOff;
    firstByteOff.front() ^= std::byte{1};
    lastByteOff.back() ^= std::byte{0x80};
    auto cutInTheField = echoing(request, replyWithSeconds(DecoyServed));
    cutInTheField.resize(31);
    auto shortWithAWrongField = withOrigin(lastByteOff);
    shortWithAWrongField.resize(47);
    return {withOrigin(std::vector<std::byte>(8)),
            withOrigin(firstByteOff),
            withOrigin(lastByteOff),
            {},
            std::vector<std::byte>(24),
            cutInTheField,
            shortWithAWrongField};
}

}  // namespace

ScriptedServer::Handler servingInTurn(std::vector<Reply> replies, std::size_t decoysPerRequest,
                                      Unasked unasked) {
    auto next = std::make_shared<std::size_t>(0);
    // The last reply sent, as sent: with its own request's nonce in the origin field.
    auto answered = std::make_shared<std::vector<std::byte>>();
    return [replies, next, decoysPerRequest, unasked, answered](
               ScriptedServer& server, const ScriptedServer::Request& request) {
        const auto decoy = replyWithSeconds(DecoyServed);
        for (std::size_t sent = 0; sent < decoysPerRequest; ++sent) {
            if (sent > 0 && sent % DecoyBurst == 0) {
                std::this_thread::sleep_for(DecoyPause);
            }
            server.replyFromOtherPort(request, decoy);
        }
        if (unasked == Unasked::Forgeries) {
            for (const auto& forged : forgeriesFor(request.bytes)) {
                server.forge(request, forged);
            }
        }
        if (unasked == Unasked::PreviousReplyReplayed && !answered->empty()) {
            server.forge(request, *answered);
        }
        if (*next < replies.size()) {
            *answered = echoing(request.bytes, replies[(*next)++]());
            server.forge(request, *answered);
        }
    };
}

std::size_t OutcomeCase::lookups() const {
    switch (lookup) {
        case Lookup::Answers:
        case Lookup::AnswersLate:
        case Lookup::TruncatedThenAnswersOverTcp:  // asked over UDP, answered over TCP
            return requests;
        case Lookup::AnswersOnceThenStalls:
            return 2;
        case Lookup::NoSuchName:
        case Lookup::Silent:
        case Lookup::TruncatedThenSilentOverTcp:
            return 1;
    }
    return 0;
}

std::chrono::milliseconds OutcomeCase::waits() const {
    if (endsAtTheDeadline) {
        return ExchangeTimeout;
    }
    return lookup == Lookup::AnswersLate ? lookups() * ScriptedResolver::SlowAnswer
                                         : std::chrono::milliseconds{0};
}

std::string OutcomeCase::expectedOutput(const Dialogue& dialogue) const {
    switch (shown) {
        case Shown::Success:
            return dialogue.success() + dialogue.line(SummerTimeBeginsLine) + PromptText;
        case Shown::Failure:
            return dialogue.failure() + PromptText;
        case Shown::SuccessThenFailure:
            return dialogue.success() + dialogue.failure() + PromptText;
    }
    return {};
}

void PrintTo(const OutcomeCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<OutcomeCase> sharedOutcomes() {
    using Served = OutcomeCase::Served;
    using Shown = OutcomeCase::Shown;
    using Lookup = OutcomeCase::Lookup;
    const OutcomeCase::Answer toSet{Served::TimeToSet};
    const OutcomeCase::Answer toShow{Served::TimeToShow};
    const auto ofSize = [](std::size_t size) {
        return OutcomeCase::Answer{.served = Served::OfSize, .size = size};
    };
    return {
        {.name = "Success", .answers = {toSet, toShow}, .shown = Shown::Success, .requests = 2},
        {.name = "ClockRefused",
         .answers = {toSet},
         .shown = Shown::Failure,
         .requests = 1,
         .clockRefuses = true},
        // Too short to echo the request's nonce: no answer, and the wait goes on.
        {.name = "EmptyReply",
         .answers = {ofSize(0)},
         .shown = Shown::Failure,
         .requests = 1,
         .endsAtTheDeadline = true},
        {.name = "ShortReply", .answers = {ofSize(47)}, .shown = Shown::Failure, .requests = 1},
        {.name = "LongReply", .answers = {ofSize(49)}, .shown = Shown::Failure, .requests = 1},
        {.name = "ReplyFillingTheBuffer",
         .answers = {ofSize(1024)},
         .shown = Shown::Failure,
         .requests = 1},
        {.name = "ReplyOverflowingTheBuffer",
         .answers = {ofSize(1500)},
         .shown = Shown::Failure,
         .requests = 1},
        {.name = "TimeBefore1970",
         .answers = {{Served::Before1970}},
         .shown = Shown::Failure,
         .requests = 1},
        {.name = "SecondExchangeFails",
         .answers = {toSet, ofSize(49)},
         .shown = Shown::SuccessThenFailure,
         .requests = 2},
        {.name = "NonsenseHeaderIsAccepted",
         .answers = {{.served = Served::TimeToSet, .nonsenseHeader = true},
                     {.served = Served::TimeToShow, .nonsenseHeader = true}},
         .shown = Shown::Success,
         .requests = 2},
        {.name = "NameDoesNotResolve",
         .answers = {toSet, toShow},
         .shown = Shown::Failure,
         .requests = 0,
         .lookup = Lookup::NoSuchName},
        // Each exchange ends within the reply timeout, its name lookup included.
        {.name = "LookupNeverAnswered",
         .answers = {toSet, toShow},
         .shown = Shown::Failure,
         .requests = 0,
         .lookup = Lookup::Silent,
         .endsAtTheDeadline = true},
        {.name = "LookupTruncatedThenStalledOverTcp",
         .answers = {toSet, toShow},
         .shown = Shown::Failure,
         .requests = 0,
         .lookup = Lookup::TruncatedThenSilentOverTcp,
         .endsAtTheDeadline = true},
        {.name = "SlowLookupWithinTheDeadline",
         .answers = {toSet, toShow},
         .shown = Shown::Success,
         .requests = 2,
         .lookup = Lookup::AnswersLate},
        {.name = "SecondLookupStalls",
         .answers = {toSet, toShow},
         .shown = Shown::SuccessThenFailure,
         .requests = 1,
         .lookup = Lookup::AnswersOnceThenStalls,
         .endsAtTheDeadline = true},
        {.name = "DecoyFromAnotherPortIsIgnored",
         .answers = {toSet, toShow},
         .shown = Shown::Success,
         .requests = 2,
         .decoysPerRequest = 1},
        // Only the answer that echoes this request's nonce counts: a forger off the path can
        // neither set the time nor end the exchange, not even with a short datagram.
        {.name = "ForgedRepliesBeforeTheHonestOne",
         .answers = {toSet, toShow},
         .shown = Shown::Success,
         .requests = 2,
         .unasked = Unasked::Forgeries},
        {.name = "ForgedRepliesAlone",
         .answers = {},
         .shown = Shown::Failure,
         .requests = 1,
         .unasked = Unasked::Forgeries,
         .endsAtTheDeadline = true},
        // The first exchange's reply, replayed in the second, answers the first request only.
        {.name = "FirstReplyReplayedBeforeTheSecondAnswer",
         .answers = {toSet, toShow},
         .shown = Shown::Success,
         .requests = 2,
         .unasked = Unasked::PreviousReplyReplayed},
        {.name = "FirstReplyReplayedAlone",
         .answers = {toSet},
         .shown = Shown::SuccessThenFailure,
         .requests = 2,
         .unasked = Unasked::PreviousReplyReplayed,
         .endsAtTheDeadline = true},
        {.name = "SilentServer",
         .answers = {},
         .shown = Shown::Failure,
         .requests = 1,
         .endsAtTheDeadline = true},
        {.name = "FloodOfDecoysOnly",
         .answers = {},
         .shown = Shown::Failure,
         .requests = 1,
         .decoysPerRequest = DecoyFlood,
         .endsAtTheDeadline = true},
    };
}

ProgramRun runAndCheckOutcome(const OutcomeCase& c, const OutcomeSystem& system) {
    std::vector<Reply> replies;
    for (const auto& answer : c.answers) {
        replies.push_back(system.replyFor(c, answer));
    }
    ScriptedResolver& resolver = builtInNameResolver();
    resolver.takeLookups();
    resolver.behave(c.lookup);
    ScriptedServer server(servingInTurn(replies, c.decoysPerRequest, c.unasked), Port);
    const ProgramRun result = system.run(c);
    std::printf("[ measured ] %s: %lld ms\n", c.name,
                static_cast<long long>(result.elapsed.count()));

    EXPECT_EQ(result.output, c.expectedOutput(system.dialogue));
    EXPECT_TRUE(result.promptShown) << "the prompt must show before the wait";
    EXPECT_EQ(result.exitStatus, 0);
    const std::size_t lookups = resolver.takeLookups();
    EXPECT_GE(lookups, c.lookups()) << "one lookup per exchange";
    EXPECT_LE(lookups, c.lookupsAtMost()) << "one lookup per exchange";
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), c.requests);
    for (const auto& request : requests) {
        expectFreshClientRequest(request.bytes);
    }
    if (c.waits() > std::chrono::milliseconds{0}) {
        EXPECT_GE(result.elapsed, c.waits());
        EXPECT_LT(result.elapsed, c.waits() + system.startUp);
    } else {
        EXPECT_LT(result.elapsed, ExchangeTimeout) << "every reply ends its exchange at once";
    }
    return result;
}

std::string InputCase::typed(const std::string& enter) const {
    std::string text = input;
    if (const auto at = text.find("<Enter>"); at != std::string::npos) {
        text.replace(at, 7, enter);
    }
    return text;
}

void PrintTo(const InputCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<InputCase> inputCases() {
    return {
        {.name = "EnterAlone", .input = "<Enter>", .exitsZero = true},
        {.name = "TextThenEnter", .input = "any text<Enter>", .exitsZero = true},
        // A last line without its line break is still a line.
        {.name = "TextThenEndOfInput", .input = "any text", .exitsZero = true},
        {.name = "EndOfInputAtOnce", .input = "", .exitsZero = false},
        // As a script gives it through a pipe: the answer is there before the prompt.
        {.name = "AnswerWaitingFromTheStart",
         .input = "<Enter>",
         .waitingFromTheStart = true,
         .exitsZero = true},
    };
}

}  // namespace clocksync::testing
