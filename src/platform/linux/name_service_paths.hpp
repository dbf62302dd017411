#pragma once

#include <string>
#include <vector>

namespace clocksync::platform {

// What the name service reads where the lookup keeps the caller's account: its files under /etc
// (resolv.conf where its link leads, /run/systemd/resolve/ say), /dev/null (its standard streams,
// opened before), and its own /proc files (its capabilities, its maps). Nothing else of /etc:
// /etc/shadow and the host's keys are root's to read.
inline constexpr const char* NameServiceFiles[] = {
    "/etc/nsswitch.conf", "/etc/hosts",    "/etc/host.conf", "/etc/resolv.conf",
    "/etc/gai.conf",      "/etc/services", "/etc/protocols", "/etc/networks",
    "/etc/ld.so.cache",   "/dev/null",     "/proc/self",
};

// Where the loader finds the modules that nsswitch.conf names, and the libraries they need.
inline constexpr const char* LibraryFolders[] = {
    "/lib",       "/lib64",     "/lib32",      "/libx32",        "/usr/lib",
    "/usr/lib64", "/usr/lib32", "/usr/libx32", "/usr/local/lib",
};

// The absolute folders of LD_LIBRARY_PATH, where the loader honours it (not in a program started
// with more rights than its caller's, a file capability say): a module found there is loaded from
// it. A relative one names wherever the lookup happens to be, which is nothing to grant.
std::vector<std::string> loaderPathFolders();

}  // namespace clocksync::platform
