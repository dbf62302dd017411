#include "outcomes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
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

std::vector<std::byte> clientRequest() {
    std::vector<std::byte> request(48, std::byte{0});
    request[0] = std::byte{0x1B};
    return request;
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

ScriptedServer::Handler servingInTurn(std::vector<Reply> replies, std::size_t decoysPerRequest) {
    auto next = std::make_shared<std::size_t>(0);
    return [replies, next, decoysPerRequest](ScriptedServer& server,
                                             const ScriptedServer::Request& request) {
        const auto decoy = replyWithSeconds(DecoyServed);
        for (std::size_t sent = 0; sent < decoysPerRequest; ++sent) {
            if (sent > 0 && sent % DecoyBurst == 0) {
                std::this_thread::sleep_for(DecoyPause);
            }
            server.replyFromOtherPort(request, decoy);
        }
        if (*next < replies.size()) {
            server.reply(request, replies[(*next)++]());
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
        return ReplyTimeout;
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
        {.name = "EmptyReply", .answers = {ofSize(0)}, .shown = Shown::Failure, .requests = 1},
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
    ScriptedServer server(servingInTurn(replies, c.decoysPerRequest), Port);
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
        EXPECT_EQ(request.bytes, clientRequest());
    }
    if (c.waits() > std::chrono::milliseconds{0}) {
        EXPECT_GE(result.elapsed, c.waits());
        EXPECT_LT(result.elapsed, c.waits() + system.startUp);
    } else {
        EXPECT_LT(result.elapsed, ReplyTimeout) << "every reply ends its exchange at once";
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
