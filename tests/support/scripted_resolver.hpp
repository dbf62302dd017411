#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/scripted_server.hpp"

namespace clocksync::testing {

// A DNS server on 127.0.0.1:53 that knows one name, answering its address queries with
// 127.0.0.1 and every other query with "no such name", and counts the queries for that name. A
// namespace whose resolver is this one sends no query off the machine, and a test sees how often
// a program looked the name up. It can also misbehave, as broken forwarders and captive portals
// do, for the queries of the known name.
class ScriptedResolver {
  public:
    enum class Behaviour {
        Answers,
        NoSuchName,  // the known name does not resolve either
        Silent,      // never answers
        // Answers "truncated" over UDP, so that the client asks again over TCP, then accepts that
        // connection and never answers on it.
        TruncatedThenSilentOverTcp,
        // Answers "truncated" over UDP, then answers over TCP, as a long answer comes.
        TruncatedThenAnswersOverTcp,
        AnswersLate,  // answers after SlowAnswer
        // Answers the first query after this behaviour was set, then as TruncatedThenSilentOverTcp.
        AnswersOnceThenStalls,
    };
    static constexpr std::chrono::seconds SlowAnswer{2};

    explicit ScriptedResolver(std::string knownName);
    ~ScriptedResolver();

    void behave(Behaviour behaviour);
    // Called with each query for the known name as it arrives, before any answer (none: nothing).
    // Once this returns, the hook it replaced is neither running nor called again.
    void whenAsked(std::function<void()> hook) {
        std::lock_guard lock(hookMutex_);
        whenAsked_ = std::move(hook);
    }
    // The UDP queries for the known name since the last call (or since the server started).
    std::size_t takeLookups();

  private:
    void acceptAndHoldTcp();

    std::string knownName_;
    std::atomic<Behaviour> behaviour_{Behaviour::Answers};
    std::atomic<std::size_t> answeredSinceSet_{0};
    std::mutex hookMutex_;  // held while the hook runs, and while it is replaced
    std::function<void()> whenAsked_;
    std::size_t lookupsTaken_ = 0;
    ScriptedServer server_;
    int tcpListener_;
    std::atomic<bool> stopping_{false};
    std::thread tcpThread_;
};

// The name a DNS query asks for, in dotted form, lower case; empty when the query is malformed.
std::string queriedName(const std::vector<std::byte>& query);

}  // namespace clocksync::testing
