/*
 * Runs one thread that owns a multiplexing multi handle and every request added to it. Other
 * threads only queue commands under m_lock and wake that thread. The thread applies the queued
 * commands at the top of each round, performs the transfers, reports the ended ones through Done,
 * calls AfterWork on the rest and then sleeps. Serial numbers let Remove block until its own
 * command has been applied.
 */
#include "download/net/transfer_hub.h"

#include <curl/curl.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace {

// The longest the hub sleeps without news; commands wake it at once.
constexpr int kPollMs = 100;

}  // namespace

// Streams on one connection rather than a connection each.
CTransferHub::CTransferHub() : m_multi(true) {
    // Without a multi handle the hub could do nothing, so construction fails before the thread
    // starts.
    if (!m_multi.IsReady()) {
        throw std::system_error(ENOMEM, std::generic_category(), "curl_multi_init");
    }
    m_thread = std::thread(&CTransferHub::Run, this);
}

CTransferHub::~CTransferHub() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Set under the lock and followed by a wake-up, so the thread sees it at its next
        // TakeCommands even while sleeping in Wait.
        m_bEnd = true;
    }
    m_multi.Wakeup();
    m_thread.join();
}

bool CTransferHub::CanMultiplex() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && (info->features & CURL_VERSION_HTTP2) != 0;
}

void CTransferHub::Add(void* easy, ITransfer* transfer) {
    Post({Kind::Add, easy, transfer});
}

void CTransferHub::Remove(void* easy) {
    const uint64_t mine = Post({Kind::Remove, easy, nullptr});
    std::unique_lock<std::mutex> lock(m_lock);
    // Commands are applied in posting order, so once m_handled reaches this serial the hub has
    // dropped the handle and will not call its transfer again.
    m_changed.wait(lock, [&] { return m_handled >= mine; });
}

void CTransferHub::Resume(void* easy) {
    Post({Kind::Resume, easy, nullptr});
}

uint64_t CTransferHub::Post(Command command) {
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_commands.push_back(command);
        serial = ++m_posted;
    }
    m_multi.Wakeup();
    return serial;
}

bool CTransferHub::TakeCommands() {
    std::vector<Command> commands;
    uint64_t posted = 0;
    bool end = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Swapped out so the commands run without the lock, leaving other threads free to post
        // meanwhile.
        commands.swap(m_commands);
        posted = m_posted;
        end = m_bEnd;
    }
    for (const Command& command : commands) {
        switch (command.kind) {
            case Kind::Add:
                if (m_multi.Add(command.easy)) {
                    m_transfers[command.easy] = command.transfer;
                } else {
                    // A refused handle never enters m_transfers; its transfer learns of the
                    // failure at once through Done.
                    command.transfer->Done(CURLE_FAILED_INIT);
                }
                break;
            case Kind::Remove:
                if (m_transfers.erase(command.easy) > 0) {
                    m_multi.Remove(command.easy);
                }
                break;
            case Kind::Resume:
                // May hand over held bytes at once, through the request's body callback.
                if (m_transfers.count(command.easy) > 0) {
                    curl_easy_pause(command.easy, CURLPAUSE_CONT);
                }
                break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Every command up to the serial read above has now run; later posts wait for the next
        // round.
        m_handled = posted;
    }
    m_changed.notify_all();
    return end;
}

void CTransferHub::Run() {
    while (!TakeCommands()) {
        m_multi.Perform([this](void* easy, int code) {
            const auto found = m_transfers.find(easy);
            if (found != m_transfers.end()) {
                ITransfer* transfer = found->second;
                // Out at once, so its connection serves the next request; its owner's Remove
                // then finds nothing to do.
                m_transfers.erase(found);
                m_multi.Remove(easy);
                transfer->Done(code);
            }
        });
        for (const auto& [easy, transfer] : m_transfers) {
            transfer->AfterWork();
        }
        m_multi.Wait(kPollMs);
    }
    // On the way out, any handle still attached is taken off the multi handle, and no Done is
    // called for it.
    for (const auto& [easy, transfer] : m_transfers) {
        m_multi.Remove(easy);
    }
    m_transfers.clear();
}
