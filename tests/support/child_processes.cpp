/*
 * Finds the children of a process by scanning /proc: an entry belongs to the result when the PPid
 * line of its status file names the wanted parent. A process that ends during the scan leaves
 * nothing to read and is passed over.
 */
#include "child_processes.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace clocksync::testing {

std::vector<pid_t> childProcesses(pid_t parent) {
    if (parent == 0) {
        parent = ::getpid();
    }
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = ::readdir(proc)) {
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("PPid:") && std::atoi(line.c_str() + 5) == parent) {
                children.push_back(std::atoi(entry->d_name));
            }
        }
    }
    ::closedir(proc);
    return children;
}

}  // namespace clocksync::testing
