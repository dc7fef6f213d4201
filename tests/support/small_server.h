// An HTTP/1.0 server of the kind a home or embedded host runs: a short listen queue, one
// connection served at a time and closed after its answer. Connection attempts that find the
// queue full are dropped by the kernel and come again only after the client's SYN retransmit.
// Thread: the test's thread owns it; one thread serves, joined by the destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class SmallServer {
public:
    // Serves each body at "/" + its name (anything else: 404); listens with backlog. Throws
    // on failure.
    SmallServer(std::map<std::string, std::string> files, int backlog);
    ~SmallServer();
    SmallServer(const SmallServer&) = delete;
    SmallServer& operator=(const SmallServer&) = delete;

    std::string BaseUrl() const;
    // Connections served.
    int Served() const { return m_served.load(); }
    // Connection attempts the kernel dropped because the queue was full (each one waits for
    // its SYN retransmit, or for the client to give up on it).
    int Dropped() const;
    // Requests per path.
    std::map<std::string, int> Requests() const;

private:
    void Loop();
    void Serve(int fd);

    const std::map<std::string, std::string> m_files;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_port = 0;
    std::atomic<int> m_served{0};
    mutable std::mutex m_lock;
    std::map<std::string, int> m_requests;
    std::thread m_thread;
};
