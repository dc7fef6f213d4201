/*
 * Hashes a file while it is still being written, on a thread of its own. Begin resets the MD5 sink
 * or takes the caller's sink, and Start launches Work. The writer reports growth through Advance,
 * which wakes the thread only while it waits. Finish sets m_final, joins the thread and returns
 * m_result, while Abandon cancels and joins. Work reads with pread up to Allowed(), hands the sink
 * 1 KiB blocks, and at the end checks that the file holds nothing past the announced size. A
 * hasher with a lead stays at its own position while the lead is more than 4 MiB behind the file.
 */
#include "download/storage/file_hasher.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "download/list/checksum.h"
#include "platform/thread_priority.h"

namespace {

constexpr size_t kHashBlock = 1024;
constexpr size_t kReadSize = 256 * 1024;
// A lead this close to the file's end keeps up with it: the cores have room for a follower.
constexpr uint64_t kLeadSlack = 4 * 1024 * 1024;

// The file's MD5 in the list's form, written to the text given when every byte is in.
class Md5Sink final : public IFileSink {
public:
    // The sink writes into the owning hasher's m_checksum by reference, and that hasher keeps the
    // sink in m_md5.
    explicit Md5Sink(std::string& checksum) : m_checksum(checksum) {}

    // Before each file: a fresh digest.
    bool Reset() {
        // The context is made once and reused, and each Reset starts a new MD5 on it.
        if (!m_ctx) {
            m_ctx = NewDigestContext();
        }
        return m_ctx && EVP_DigestInit_ex(m_ctx.get(), EVP_md5(), nullptr) == 1;
    }
    TransferError Take(const unsigned char* data, size_t size) override {
        // A failed update is reported as EIO, which ends the hashing.
        return EVP_DigestUpdate(m_ctx.get(), data, size) == 1 ? TransferError{}
                                                              : TransferError::System(EIO);
    }
    TransferError End() override { return FinishChecksum(m_ctx.get(), m_checksum); }

private:
    std::string& m_checksum;
    DigestContext m_ctx;
};

}  // namespace

CFileHasher::~CFileHasher() {
    // Joins any running thread and closes the descriptor, so neither outlives the object.
    Abandon();
}

bool CFileHasher::Begin(const std::string& path, uint64_t available,
                        const std::atomic<bool>* running) {
    // A failed open gives -1, and the -1 turns into false without calling the other Begin.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && Begin(fd, available, running);
}

bool CFileHasher::Begin(int fd, uint64_t available, const std::atomic<bool>* running) {
    // The previous thread is joined first, so it can no longer be feeding the sink that Reset
    // reinitialises.
    Abandon();
    if (!m_md5) {
        m_md5 = std::make_unique<Md5Sink>(m_checksum);
    }
    // Begin takes fd over in any case, so it is closed here when the digest cannot start.
    if (!static_cast<Md5Sink&>(*m_md5).Reset()) {
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    return Start(fd, 0, available, running, m_md5.get(), nullptr);
}

bool CFileHasher::Begin(int fd, uint64_t from, uint64_t available, const std::atomic<bool>* running,
                        IFileSink& sink, const CFileHasher* lead) {
    return Start(fd, from, available, running, &sink, lead);
}

bool CFileHasher::Start(int fd, uint64_t from, uint64_t available, const std::atomic<bool>* running,
                        IFileSink* sink, const CFileHasher* lead) {
    // A previous thread and its descriptor are ended before the new ones are taken. A negative fd
    // gives false and starts no thread.
    Abandon();
    m_fd = fd;
    if (m_fd < 0) {
        return false;
    }
    m_from = from;
    m_pLead = lead;
    // Starts at from, because Hashed() counts from offset 0 and a lead compares against it.
    m_hashed.store(from);
    m_pSink = sink;
    m_pRunning = running;
    m_available.store(available);
    m_final.store(false);
    m_cancel.store(false);
    m_result = TransferError{};
    m_checksum.clear();
    try {
        // If the thread cannot be created, the descriptor taken over is closed here.
        m_thread = std::thread(&CFileHasher::Work, this);
    } catch (...) {
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    return true;
}

void CFileHasher::Advance(uint64_t available) {
    m_available.store(available);
    // Only a waiting thread is woken. A missed wake costs at most the 50 ms timeout of the wait.
    if (m_waiting.load()) {
        // Taking the lock keeps the notify from falling between the waiter's predicate check and
        // its sleep.
        std::lock_guard<std::mutex> lock(m_lock);
        m_wake.notify_one();
    }
}

TransferError CFileHasher::Finish(std::string& checksum) {
    checksum.clear();
    // Without a started thread there is nothing to finish: EINVAL and an empty checksum.
    if (!m_thread.joinable()) {
        return TransferError::System(EINVAL);
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_final.store(true);
        m_wake.notify_one();
    }
    m_thread.join();
    ::close(m_fd);
    m_fd = -1;
    // A caller's sink gives no checksum text, so checksum is filled only for the MD5 sink.
    if (m_pSink == m_md5.get()) {
        checksum = m_checksum;
    }
    return m_result;
}

void CFileHasher::Abandon() {
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_cancel.store(true);
            m_wake.notify_one();
        }
        m_thread.join();
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

uint64_t CFileHasher::Allowed() const {
    const uint64_t available = m_available.load();
    // Once every byte is in, Finish waits for this hasher alone.
    if (m_pLead == nullptr || m_final.load() || available <= m_pLead->Hashed() + kLeadSlack) {
        return available;
    }
    return m_hashed.load(std::memory_order_relaxed);
}

void CFileHasher::Work() {
    if (m_pLead != nullptr) {
        RunWhenIdle();
    }
    // The nothrow new turns a failed allocation into ENOMEM instead of an exception on this
    // thread.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kReadSize]);
    if (!buffer) {
        m_result = TransferError::System(ENOMEM);
        return;
    }
    auto stopped = [this] {
        // A null running flag means a stop is never requested.
        return m_pRunning != nullptr && !m_pRunning->load(std::memory_order_relaxed);
    };
    uint64_t hashed = m_from;
    for (;;) {
        if (m_cancel.load()) {
            return;
        }
        const uint64_t available = Allowed();
        if (hashed >= available) {
            // The thread ends only once the size is final and every byte of it is hashed. Allowed
            // returns the full size once final, so a held-back follower can catch up too.
            if (m_final.load() && hashed >= m_available.load()) {
                break;
            }
            if (stopped()) {
                m_result = STOPPED_BY_REQUEST;
                return;
            }
            std::unique_lock<std::mutex> lock(m_lock);
            m_waiting.store(true);
            // The timeout also rechecks the stop flag and the lead's progress, since a lead moving
            // on sends no wake.
            m_wake.wait_for(lock, std::chrono::milliseconds(50), [&] {
                return m_cancel.load() || m_final.load() || Allowed() > hashed;
            });
            m_waiting.store(false);
            continue;
        }
        // At most 256 KiB per read, and never past what Allowed permits.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadSize, available - hashed));
        const ssize_t got = ::pread(m_fd, buffer.get(), want, static_cast<off_t>(hashed));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            m_result = TransferError::System(errno);
            return;
        }
        if (got == 0) {
            // The file is shorter than the writer said: somebody else changed it.
            m_result = TransferError::System(EIO);
            return;
        }
        // A read is handed over in 1 KiB blocks so the stop flag is checked often: 256 times for a
        // full read.
        for (size_t offset = 0; offset < static_cast<size_t>(got); offset += kHashBlock) {
            if (stopped()) {
                m_result = STOPPED_BY_REQUEST;
                return;
            }
            const size_t n = std::min(kHashBlock, static_cast<size_t>(got) - offset);
            if (const TransferError error = m_pSink->Take(buffer.get() + offset, n);
                error.Failed()) {
                m_result = error;
                return;
            }
        }
        hashed += static_cast<uint64_t>(got);
        // A relaxed store, because it is read only as a progress figure by a follower's Allowed.
        m_hashed.store(hashed, std::memory_order_relaxed);
    }
    // Bytes past the announced end would be missed: the file must end where the writer said.
    unsigned char probe;
    // A result of 1 means more bytes, and -1 means a failed read. Both count as EIO.
    if (::pread(m_fd, &probe, 1, static_cast<off_t>(hashed)) != 0) {
        m_result = TransferError::System(EIO);
        return;
    }
    if (stopped()) {
        m_result = STOPPED_BY_REQUEST;
        return;
    }
    // The sink's End is called only after the size check and a last stop check.
    m_result = m_pSink->End();
}
