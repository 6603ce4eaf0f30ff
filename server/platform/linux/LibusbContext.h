#pragma once
// One libusb context and the one thread that handles its events: every
// transfer's completion runs there. Each held device has its own, so that the
// thread serves that device alone (a CEvent serving thread): it may hand the
// device's completions on itself and block while it does, holding up no other
// device.

#include <libusb.h>

#include <memory>

#include "common/platform/Thread.h"

namespace orvex {

class CLibusbContext {
public:
    // Null when libusb cannot be initialised or the thread cannot start.
    static std::shared_ptr<CLibusbContext> Create();
    // Stops the event thread (woken at once) and ends the context. Every
    // device handle of the context must be closed by then.
    ~CLibusbContext();
    CLibusbContext(const CLibusbContext&) = delete;
    CLibusbContext& operator=(const CLibusbContext&) = delete;

    libusb_context* Get() const { return m_pContext; }
    bool IsEventThread() const { return m_thread.IsCurrent(); }

private:
    struct CShared;
    CLibusbContext(libusb_context* pContext, std::shared_ptr<CShared> shared);

    libusb_context* const m_pContext;
    const std::shared_ptr<CShared> m_shared;
    CThread m_thread;
};

}  // namespace orvex
