#pragma once
// A callback's hold on the process-wide framework pointer: while one exists
// the framework is not destroyed (its destructor clears the pointer, then
// waits until none is left). Internal to the engine.

#include "server/engine/ServerFramework.h"

namespace orvex {

class CServerFramework::CCallRef {
public:
    CCallRef();
    ~CCallRef();
    CCallRef(const CCallRef&) = delete;
    CCallRef& operator=(const CCallRef&) = delete;

    explicit operator bool() const { return m_pFramework != nullptr; }
    CServerFramework* operator->() const { return m_pFramework; }

private:
    CServerFramework* m_pFramework = nullptr;
};

}  // namespace orvex
