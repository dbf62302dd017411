#include "peer_server.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace clocksync::testing {

namespace {

std::string contentOf(const std::string& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether some UDP socket of this network namespace is bound to 127.0.0.1:123.
bool ntpPortBound() {
    std::ifstream table("/proc/self/net/udp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        fields >> slot >> local;
        if (local == "0100007F:007B") {
            return true;
        }
    }
    return false;
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
    char pattern[] = "/tmp/clocksync-peer-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryFolder::write(const std::string& name, const std::string& content) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file) << content;
    return file;
}

void TemporaryFolder::handTo(const char* user) const {
    const passwd* account = ::getpwnam(user);
    if (account == nullptr || ::chown(path_.c_str(), account->pw_uid, account->pw_gid) != 0 ||
        ::chmod(path_.c_str(), 0700) != 0) {
        throw std::runtime_error(std::string("cannot hand the folder to ") + user);
    }
}

PeerServer::PeerServer(const std::vector<std::string>& argv, const std::string& logFile) {
    if (ntpPortBound()) {
        throw std::runtime_error("port 123 is taken already");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    char* noEnvironment[] = {nullptr};
    const int spawned =
        ::posix_spawn(&pid_, argv.at(0).c_str(), &actions, nullptr, args.data(), noEnvironment);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }

    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ntpPortBound()) {
        int status;
        const bool ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (ended || std::chrono::steady_clock::now() > giveUp) {
            if (!ended) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
            throw std::runtime_error(argv[0] + " did not bind 127.0.0.1:123:\n" +
                                     contentOf(logFile));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PeerServer::~PeerServer() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
}

}  // namespace clocksync::testing
