#pragma once
// The process-wide pointer through which the engine's plain-function
// callbacks reach the client framework. Clearing it waits until every
// callback that already holds the framework has returned, so the framework
// can be destroyed right afterwards, and built again, any number of times in
// one process.

namespace orvex {

class CClientFramework;

// Holds the framework for the duration of one callback (empty when none is set).
class CFrameworkRef {
public:
    CFrameworkRef();
    ~CFrameworkRef();
    CFrameworkRef(const CFrameworkRef&) = delete;
    CFrameworkRef& operator=(const CFrameworkRef&) = delete;

    CClientFramework* Get() const { return m_pFramework; }
    CClientFramework* operator->() const { return m_pFramework; }
    explicit operator bool() const { return m_pFramework != nullptr; }

private:
    CClientFramework* m_pFramework;
};

void SetFrameworkPointer(CClientFramework* pFramework);
// Clears the pointer and returns once no CFrameworkRef holds the old value.
// Must not be called from a callback (it would wait for itself).
void ClearFrameworkPointer();

}  // namespace orvex
