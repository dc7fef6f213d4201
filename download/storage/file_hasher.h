// MD5 of a file that is still being written, read back from the file on a second thread so
// that hashing overlaps the download and the digest is that of the bytes on disk; or the same
// bytes, from a given offset, handed to another sink (the piece check).
// Thread: the writer calls Begin/Advance/Finish; the hashing thread is owned and joined here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "download/list/transfer_error.h"
#include "download/storage/file_sink.h"

class CFileHasher {
public:
    CFileHasher() = default;
    ~CFileHasher();
    CFileHasher(const CFileHasher&) = delete;
    CFileHasher& operator=(const CFileHasher&) = delete;

    // Starts hashing path from offset 0; available bytes are already on disk (a resumed
    // part). The stop flag is read once per 1,024-byte block. False if it cannot start.
    bool Begin(const std::string& path, uint64_t available, const std::atomic<bool>* running);
    // The same for a file opened for reading by the caller; takes fd over in any case.
    bool Begin(int fd, uint64_t available, const std::atomic<bool>* running);
    // The bytes from offset from on go to sink instead, which must outlive the hashing
    // thread; Finish gives no checksum then. With a lead, for work that must never slow the
    // download: the hashing runs only on cores nothing else wants, and only while lead (the
    // file's MD5, which must outlive it) keeps up with the file, so that on busy cores it
    // waits instead of taking the time the MD5 and the transfer need.
    bool Begin(int fd, uint64_t from, uint64_t available, const std::atomic<bool>* running,
               IFileSink& sink, const CFileHasher* lead = nullptr);
    // The bytes hashed so far, counted from offset 0.
    uint64_t Hashed() const { return m_hashed.load(std::memory_order_relaxed); }
    // The file now holds this many bytes.
    void Advance(uint64_t available);
    // Waits until every byte up to the final size is hashed; no failure and the checksum text,
    // or an errno value (System), or STOPPED_BY_REQUEST. Ends the hashing thread.
    TransferError Finish(std::string& checksum);
    // Ends the hashing thread without a result.
    void Abandon();

private:
    bool Start(int fd, uint64_t from, uint64_t available, const std::atomic<bool>* running,
               IFileSink* sink, const CFileHasher* lead);
    void Work();
    // The bytes this hasher may take now: what the file holds, held back behind a lead.
    uint64_t Allowed() const;

    std::thread m_thread;
    int m_fd = -1;
    uint64_t m_from = 0;
    const CFileHasher* m_pLead = nullptr;
    // The MD5 of the first Begin, made once; m_pSink is it or the caller's sink.
    std::unique_ptr<IFileSink> m_md5;
    IFileSink* m_pSink = nullptr;
    const std::atomic<bool>* m_pRunning = nullptr;
    std::atomic<uint64_t> m_available{0};
    std::atomic<uint64_t> m_hashed{0};
    std::atomic<bool> m_final{false};
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_waiting{false};
    std::mutex m_lock;
    std::condition_variable m_wake;
    TransferError m_result;
    std::string m_checksum;
};
