/*
 * Serves a fixed set of files over HTTP/1.0 from a single thread that accepts and answers one
 * connection at a time, so later connection attempts wait in the short listen queue or are dropped
 * by the kernel. The constructor binds the socket and starts the thread. The destructor writes one
 * byte to the wake pipe, which ends the loop, then joins the thread and closes the descriptors.
 * Per-path request counts are shared with the test's thread under m_lock.
 */
#include "support/small_server.h"

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "support/loopback.h"

SmallServer::SmallServer(std::map<std::string, std::string> files, int backlog)
    : m_files(std::move(files)) {
    m_listen = BindLoopback(backlog, &m_port);
    if (::pipe(m_wake) != 0) {
        ::close(m_listen);
        throw std::runtime_error("pipe");
    }
    // Started last, because Loop polls both m_listen and the wake pipe from its first pass.
    m_thread = std::thread(&SmallServer::Loop, this);
}

SmallServer::~SmallServer() {
    // Any byte makes the pipe readable, and that is all Loop looks for.
    const char byte = 0;
    (void)!::write(m_wake[1], &byte, 1);
    m_thread.join();
    ::close(m_listen);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

std::string SmallServer::BaseUrl() const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/";
}

int SmallServer::Dropped() const {
    // The listening socket counts the SYNs it dropped (and the handshakes it could not
    // complete) in its own drop counter.
    uint32_t meminfo[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof(meminfo);
    if (::getsockopt(m_listen, SOL_SOCKET, SO_MEMINFO, meminfo, &size) != 0) {
        throw std::runtime_error("SO_MEMINFO");
    }
    return static_cast<int>(meminfo[SK_MEMINFO_DROPS]);
}

std::map<std::string, int> SmallServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
}

void SmallServer::Loop() {
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // After EINTR every revents is still 0, so the loop simply polls again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        // The wake pipe is checked before the listening socket, so the thread stops even while
        // connections wait in the queue.
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // Serving on the accept thread means nothing is accepted meanwhile, which is what lets
            // the backlog fill.
            Serve(fd);
            ::close(fd);
            ++m_served;
        }
    }
}

void SmallServer::Serve(int fd) {
    std::string request;
    char buffer[4096];
    // Only the header block is awaited; a client that stays silent for 5 s or closes first gets no
    // answer and is not counted.
    while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) {
            return;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            return;
        }
        request.append(buffer, static_cast<size_t>(got));
    }
    // The path is the text between the first two spaces: "GET /a.bin HTTP/1.0" gives "/a.bin".
    const size_t start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_requests[path];
    }
    // "/a.bin" looks up the key "a.bin"; a bare "/" always gets 404.
    const auto file = path.size() > 1 ? m_files.find(path.substr(1)) : m_files.end();
    const std::string body = file != m_files.end() ? file->second : "not found";
    std::string answer =
        file != m_files.end() ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.0 404 Not Found\r\n";
    answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string_view rest = answer;
    while (!rest.empty()) {
        // MSG_NOSIGNAL turns a client that already closed into a failed send instead of SIGPIPE.
        const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return;
        }
        rest.remove_prefix(static_cast<size_t>(sent));
    }
}
