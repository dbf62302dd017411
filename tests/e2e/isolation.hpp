#pragma once

#include <string>

namespace clocksync::testing {

class ScriptedResolver;

// Moves this process into a network and mount namespace of its own: only loopback, up, and name
// resolution that only it sees: /etc/hosts knows localhost alone, and every other name goes to a
// DNS server at 127.0.0.1 (a ScriptedResolver that the tests start); /etc/passwd has this machine's
// accounts but the program's own, which only a test adds. Then drops the right to set
// the clock for this process and every child. Returns what was refused when that is not possible
// (not root, a chroot or container that forbids it), or nothing. Call it before any thread starts:
// namespaces and capabilities belong to each thread.
std::string isolateThisProcess();

// Makes isolateThisProcess also prove that user namespaces can be made here, for a suite that
// starts programs in them; called before main, by a static initialiser of that suite.
void needUserNamespaces();

// The DNS server of this namespace, which knows the built-in host name; the tests' entry point
// starts it once the namespace is made.
ScriptedResolver& builtInNameResolver();

// Whether this process may still set the clock.
bool mayChangeTheClock();

// Puts content in place of a file that isolateThisProcess put over target, for as long as it
// lives; the isolation's own content shows again afterwards. Throws when target is no such file:
// only a file of the namespace's own is ever replaced.
class ReplacedFile {
  public:
    ReplacedFile(std::string target, const std::string& content);
    ~ReplacedFile();
    ReplacedFile(const ReplacedFile&) = delete;
    ReplacedFile& operator=(const ReplacedFile&) = delete;

  private:
    std::string target_;
    std::string isolations_;
};

}  // namespace clocksync::testing
