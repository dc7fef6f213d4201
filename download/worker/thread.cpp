/*
 * Runs a subclass's Run on one std::thread at a time. m_bRunning is the stop request Run polls,
 * m_bThreadValid says a thread exists, and m_bEnded with m_endSignal lets Stop wait a bounded time
 * for ThreadProc to finish.
 */
#include "download/worker/thread.h"

#include <chrono>
#include <system_error>

CThread::~CThread() {
    StopAndWait();
}

void CThread::StopAndWait() {
    m_bRunning.store(false, std::memory_order_release);
    Join();
}

bool CThread::Start() {
    Join();
    {
        std::lock_guard<std::mutex> lock(m_endLock);
        m_bEnded = false;
    }
    // Both flags are set before the thread exists, so its first IsRunning sees a live run.
    m_bRunning.store(true, std::memory_order_release);
    m_bThreadValid.store(true, std::memory_order_release);
    try {
        m_hThread = std::thread(&CThread::ThreadProc, this);
    } catch (const std::system_error&) {
        // The flags are put back, so IsRunning is false and HasEnded true, as before Start.
        m_bRunning.store(false, std::memory_order_release);
        m_bThreadValid.store(false, std::memory_order_release);
        std::lock_guard<std::mutex> lock(m_endLock);
        m_bEnded = true;
        return false;
    }
    return true;
}

void CThread::Stop() {
    if (!m_hThread.joinable()) {
        return;
    }
    m_bRunning.store(false, std::memory_order_release);
    bool ended;
    {
        std::unique_lock<std::mutex> lock(m_endLock);
        ended = m_endSignal.wait_for(lock, std::chrono::milliseconds(STOP_WAIT_MS),
                                     [this] { return m_bEnded; });
    }
    // A thread still running after STOP_WAIT_MS stays joinable; Start, StopAndWait or the
    // destructor joins it later.
    if (ended) {
        Join();
    }
}

void CThread::WaitForEnd() {
    // While the run is still wanted this returns at once without joining.
    if (!IsRunning()) {
        Join();
    }
}

bool CThread::HasEnded() {
    std::lock_guard<std::mutex> lock(m_endLock);
    return m_bEnded;
}

void CThread::Join() {
    if (m_hThread.joinable()) {
        m_hThread.join();
    }
}

void CThread::ThreadProc() {
    Run();
    m_bRunning.store(false, std::memory_order_release);
    m_bThreadValid.store(false, std::memory_order_release);
    // m_bEnded is set last, under the lock, so a Stop woken by it finds both flags already
    // cleared.
    std::lock_guard<std::mutex> lock(m_endLock);
    m_bEnded = true;
    m_endSignal.notify_all();
}
