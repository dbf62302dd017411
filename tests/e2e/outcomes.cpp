#include "outcomes.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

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
    const OutcomeCase::Answer toSet{Served::TimeToSet};
    const OutcomeCase::Answer toShow{Served::TimeToShow};
    const auto ofSize = [](std::size_t size) { return OutcomeCase::Answer{Served::OfSize, size}; };
    return {
        {"Success", {toSet, toShow}, Shown::Success, 2},
        {"ClockRefused", {toSet}, Shown::Failure, 1, true},
        {"EmptyReply", {ofSize(0)}, Shown::Failure, 1},
        {"ShortReply", {ofSize(47)}, Shown::Failure, 1},
        {"LongReply", {ofSize(49)}, Shown::Failure, 1},
        {"ReplyFillingTheBuffer", {ofSize(1024)}, Shown::Failure, 1},
        {"ReplyOverflowingTheBuffer", {ofSize(1500)}, Shown::Failure, 1},
        {"TimeBefore1970", {{Served::Before1970}}, Shown::Failure, 1},
        {"SecondExchangeFails", {toSet, ofSize(49)}, Shown::SuccessThenFailure, 2},
        {"NonsenseHeaderIsAccepted",
         {{Served::TimeToSet, 48, true}, {Served::TimeToShow, 48, true}},
         Shown::Success,
         2},
        {"NameDoesNotResolve", {toSet, toShow}, Shown::Failure, 0, false, false},
        {"DecoyFromAnotherPortIsIgnored", {toSet, toShow}, Shown::Success, 2, false, true, 1},
        {"SilentServer", {}, Shown::Failure, 1, false, true, 0, true},
        {"FloodOfDecoysOnly", {}, Shown::Failure, 1, false, true, DecoyFlood, true},
    };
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
        {"EnterAlone", "<Enter>", false, true},
        {"TextThenEnter", "any text<Enter>", false, true},
        // A last line without its line break is still a line.
        {"TextThenEndOfInput", "any text", false, true},
        {"EndOfInputAtOnce", "", false, false},
        // As a script gives it through a pipe: the answer is there before the prompt.
        {"AnswerWaitingFromTheStart", "<Enter>", true, true},
    };
}

}  // namespace clocksync::testing
