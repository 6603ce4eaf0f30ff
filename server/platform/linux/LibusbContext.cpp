#include "server/platform/linux/LibusbContext.h"

#include <atomic>
#include <mutex>

#include "common/platform/Event.h"

namespace orvex {

// What the event thread reads: it may outlive the object when the last
// reference goes on the thread itself (inside a completion).
struct CLibusbContext::CShared {
    std::atomic<bool> bStop{false};
    std::atomic<bool> bExitOnThread{false};
};

std::shared_ptr<CLibusbContext> CLibusbContext::Create() {
    // Devices come to us as open usbfs nodes (libusb_wrap_sys_device): a scan of
    // the bus at each context's start would only cost time, and its hot-plug
    // monitor would duplicate udev's.
    static std::once_flag s_noDiscovery;
    std::call_once(s_noDiscovery, [] { libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY); });
    libusb_context* pContext = nullptr;
    if (libusb_init(&pContext) != LIBUSB_SUCCESS) return nullptr;
    auto shared = std::make_shared<CShared>();
    std::shared_ptr<CLibusbContext> context(new CLibusbContext(pContext, shared));
    const bool bStarted = context->m_thread.Start([pContext, shared] {
        while (!shared->bStop.load()) {
            // The time-out only bounds a missed wake-up; the stop interrupts the wait.
            timeval tv{1, 0};
            // The device's reader is not woken for what completes here: the
            // completions are handed on from this thread, after libusb's locks.
            CEvent::CServingScope serving;
            libusb_handle_events_timeout_completed(pContext, &tv, nullptr);
        }
        if (shared->bExitOnThread.load()) libusb_exit(pContext);
    });
    if (!bStarted) return nullptr;
    return context;
}

CLibusbContext::CLibusbContext(libusb_context* pContext, std::shared_ptr<CShared> shared)
    : m_pContext(pContext), m_shared(std::move(shared)) {}

CLibusbContext::~CLibusbContext() {
    const bool bOnThread = m_thread.IsCurrent();
    if (bOnThread) m_shared->bExitOnThread.store(true);
    m_shared->bStop.store(true);
    libusb_interrupt_event_handler(m_pContext);
    // From the event thread itself this detaches; the thread ends the context
    // once the completion it runs returns.
    m_thread.Join();
    if (!bOnThread) libusb_exit(m_pContext);
}

}  // namespace orvex
