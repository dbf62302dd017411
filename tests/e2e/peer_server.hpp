#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace clocksync::testing {

// A temporary folder, removed with its content when the object goes away.
class TemporaryFolder {
  public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return path_; }
    // Writes a file into the folder and returns its full path.
    std::string write(const std::string& name, const std::string& content) const;
    // Gives the folder to a system user, mode 0700, for a daemon that drops to that user.
    void handTo(const char* user) const;

  private:
    std::string path_;
};

// A time server that nobody here wrote, started on 127.0.0.1:123 in this process's namespace
// and stopped by its process id.
class PeerServer {
  public:
    // Starts argv (argv[0] a full path) with stdout and stderr in logFile, then waits until UDP
    // port 123 on 127.0.0.1 is bound. Throws, with the log, if the program ends first or the port
    // stays free for 10 seconds.
    PeerServer(const std::vector<std::string>& argv, const std::string& logFile);
    ~PeerServer();
    PeerServer(const PeerServer&) = delete;
    PeerServer& operator=(const PeerServer&) = delete;

  private:
    pid_t pid_;
};

}  // namespace clocksync::testing
