/*
 * Wraps one libcurl multi handle, made in the constructor and freed in the destructor. Add and
 * Remove move easy handles in and out, and each round of Perform then Wait runs the transfers and
 * reports the ones that finished.
 */
#include "download/net/multi_driver.h"

#include <curl/curl.h>

CMultiDriver::CMultiDriver(bool multiplex) : m_multi(curl_multi_init()) {
    if (m_multi != nullptr && multiplex) {
        curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    }
}

CMultiDriver::~CMultiDriver() {
    if (m_multi != nullptr) {
        curl_multi_cleanup(m_multi);
    }
}

bool CMultiDriver::Add(void* easy) {
    return curl_multi_add_handle(m_multi, easy) == CURLM_OK;
}

void CMultiDriver::Remove(void* easy) {
    curl_multi_remove_handle(m_multi, easy);
}

void CMultiDriver::Perform(const std::function<void(void* easy, int code)>& ended) {
    int active = 0;
    curl_multi_perform(m_multi, &active);
    int left = 0;
    // Drains every queued message in one call, so a round reports all transfers that ended since
    // the last; messages other than CURLMSG_DONE are skipped.
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
            ended(message->easy_handle, message->data.result);
        }
    }
}

void CMultiDriver::Wait(int timeoutMs) {
    curl_multi_poll(m_multi, nullptr, 0, timeoutMs, nullptr);
}

void CMultiDriver::Wakeup() {
    curl_multi_wakeup(m_multi);
}
