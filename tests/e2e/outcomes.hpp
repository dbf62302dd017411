#pragma once

// What the program shows and sends, which is the same on Linux and on Windows but for the line
// ending, and the runs whose outcome both systems' end-to-end tests check.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "program_runner.hpp"
#include "sntp/packet.hpp"
#include "support/scripted_resolver.hpp"
#include "support/scripted_server.hpp"

namespace clocksync::testing {

// The lines as the program writes them, each with the system's line ending.
struct Dialogue {
    std::string lineEnd;

    std::string success() const { return "系统时间校准完成!" + lineEnd; }
    std::string failure() const { return "校准失败, 请自行解决" + lineEnd; }
    std::string line(const std::string& text) const { return text + lineEnd; }
};

// Expects the request a client sends: 0x1B (version 3, client), 39 zero bytes, then 8 bytes of
// its own in the transmit timestamp that no request seen before in this test program carried,
// neither another exchange of the same run nor one of an earlier run.
void expectFreshClientRequest(const std::vector<std::byte>& request);

// The second both systems' tests serve for the time line: 2024-03-31 01:00:00 UTC, the first
// second of summer time in Central Europe, which the tests' zone shows as this line.
inline constexpr std::uint32_t SummerTimeBegins = TIME_1970 + 1711846800u;
inline const std::string SummerTimeBeginsLine = "2024-3-31 3:0:0";
// What a decoy says: taken by mistake, it shows as 1970 or, under Wine, makes the clock refuse.
inline constexpr std::uint32_t DecoyServed = TIME_1970 + 666;

// A reply, made when the request arrives, so that a system can serve "now".
using Reply = std::function<std::vector<std::byte>()>;

Reply secondsAt(std::uint32_t ntpSeconds, std::uint32_t fraction = 0);
// A well-formed reply cut or padded to size bytes.
Reply ofSize(std::size_t size);
// Every header field a client could check says "do not use": LI 3 (unsynchronised), mode 3 (a
// client, not a server), stratum 0, garbage in the other words. Only word 10 makes sense.
Reply withNonsenseHeader(Reply reply);

// What comes from the server's own address and port before each answer, unasked.
enum class Unasked {
    Nothing,
    // What a forger off the path sends: replies with DecoyServed whose origin field misses the
    // request's transmit timestamp (zero, or one byte off), and short datagrams, too short to
    // hold the field or holding a wrong one.
    Forgeries,
    // The previous exchange's reply, as it came, with that exchange's nonce.
    PreviousReplyReplayed,
};

// Answers each request with the next reply, if any is left; then stays silent. Before each,
// decoys (a well-formed reply with DecoyServed) come from another port, in bursts spread over
// the wait, then the unasked datagrams from the server's own port.
ScriptedServer::Handler servingInTurn(std::vector<Reply> replies, std::size_t decoysPerRequest = 0,
                                      Unasked unasked = Unasked::Nothing);

// One scripted run and what it must end in, on either system.
struct OutcomeCase {
    enum class Served { TimeToSet, TimeToShow, Before1970, OfSize };
    struct Answer {
        Served served;
        std::size_t size = 48;  // for OfSize
        bool nonsenseHeader = false;
    };
    enum class Shown { Success, Failure, SuccessThenFailure };

    using Lookup = ScriptedResolver::Behaviour;

    const char* name;
    std::vector<Answer> answers;  // one per request, in turn; then silence
    Shown shown;
    std::size_t requests;
    bool clockRefuses = false;
    Lookup lookup = Lookup::Answers;     // what the resolver does with the built-in name
    std::size_t decoysPerRequest = 0;    // sent from another port before each answer
    Unasked unasked = Unasked::Nothing;  // sent from the server's port before each answer
    bool endsAtTheDeadline = false;      // the run waits out one whole reply timeout

    // Each exchange looks the name up once, then sends once; a lookup that fails ends the run.
    // A silent resolver may see the resolver's own second try before the run has ended.
    std::size_t lookups() const;
    std::size_t lookupsAtMost() const { return lookups() + (lookup == Lookup::Silent ? 1 : 0); }
    // How long the run waits in all, besides the program's own work.
    std::chrono::milliseconds waits() const;
    bool clockCalled() const { return shown != Shown::Failure || clockRefuses; }
    std::string expectedOutput(const Dialogue& dialogue) const;
};

void PrintTo(const OutcomeCase& c, std::ostream* out);

// The outcomes that both systems show alike.
std::vector<OutcomeCase> sharedOutcomes();

// How one system runs the table's cases: the reply it serves for each answer, one run of its
// program, and how long past the case's waits a run may take there besides the program's work.
struct OutcomeSystem {
    Dialogue dialogue;
    std::function<Reply(const OutcomeCase&, const OutcomeCase::Answer&)> replyFor;
    std::function<ProgramRun(const OutcomeCase&)> run;
    std::chrono::milliseconds startUp;
};

// Serves the case (the resolver of the built-in name and a server on the time port), runs the
// program once and checks what it must show on either system: the exact output, the prompt before
// the wait, exit status 0, one lookup per exchange, each request's bytes, the time it took. The run
// is returned for the checks of the system's own.
ProgramRun runAndCheckOutcome(const OutcomeCase& c, const OutcomeSystem& system);

// What the user types at the prompt, and how the run then ends.
struct InputCase {
    const char* name;
    std::string input;  // "<Enter>" stands for the system's Enter
    bool waitingFromTheStart = false;
    bool exitsZero = true;

    std::string typed(const std::string& enter) const;
};

void PrintTo(const InputCase& c, std::ostream* out);

std::vector<InputCase> inputCases();

}  // namespace clocksync::testing
