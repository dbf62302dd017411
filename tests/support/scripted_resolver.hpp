#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "support/scripted_server.hpp"

namespace clocksync::testing {

// A DNS server on 127.0.0.1:53 that knows one name, answering its address queries with
// 127.0.0.1 and every other query with "no such name", and counts the queries for that name. A
// namespace whose resolver is this one sends no query off the machine, and a test sees how often
// a program looked the name up.
class ScriptedResolver {
  public:
    explicit ScriptedResolver(std::string knownName);

    // While false, the known name does not resolve either.
    void setNameResolves(bool resolves) { resolves_ = resolves; }
    // The queries for the known name since the last call (or since the server started).
    std::size_t takeLookups();

  private:
    std::string knownName_;
    std::atomic<bool> resolves_{true};
    std::size_t lookupsTaken_ = 0;
    ScriptedServer server_;
};

// The name a DNS query asks for, in dotted form, lower case; empty when the query is malformed.
std::string queriedName(const std::vector<std::byte>& query);

}  // namespace clocksync::testing
