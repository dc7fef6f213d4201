// One libcurl multi handle and the round that drives its transfers: run what is ready, hand
// over the ones that ended, sleep until a socket or a wake-up brings more. A client without a
// hub drives its own connection cache with one, the hub its shared one; only the HTTP client
// uses it.
// Thread: the thread driving it makes every call but Wakeup, which any thread may make.
#pragma once

#include <functional>

class CMultiDriver {
public:
    // With multiplex, requests to one server share a connection as HTTP/2 streams.
    explicit CMultiDriver(bool multiplex = false);
    ~CMultiDriver();
    CMultiDriver(const CMultiDriver&) = delete;
    CMultiDriver& operator=(const CMultiDriver&) = delete;

    // False when libcurl could not make the handle; no other call may be made then.
    bool IsReady() const { return m_multi != nullptr; }

    // Takes in a set-up libcurl easy handle until Remove; false when libcurl refuses it.
    bool Add(void* easy);
    void Remove(void* easy);
    // Runs every transfer as far as it goes without waiting, then calls ended with each one
    // that has ended and its libcurl code; ended may Remove it.
    void Perform(const std::function<void(void* easy, int code)>& ended);
    // Sleeps until a transfer's socket is ready, Wakeup is called or timeoutMs have passed.
    void Wait(int timeoutMs);
    // Ends the Wait under way at once, or else the next one.
    void Wakeup();

private:
    void* m_multi = nullptr;
};
