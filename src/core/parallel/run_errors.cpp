#include "core/parallel/run_errors.h"

namespace ParallelUtils {

namespace {

thread_local RunErrors* t_CurrentRun = nullptr;

} // namespace

RunErrors::Scope::Scope(RunErrors& errors)
    : m_pPrevious(t_CurrentRun)
{
    t_CurrentRun = &errors;
}

RunErrors::Scope::~Scope()
{
    t_CurrentRun = m_pPrevious;
}

RunErrors* RunErrors::current()
{
    return t_CurrentRun;
}

void RunErrors::capture() noexcept
{
    // Only the first thread to fail stores its exception; the region's join publishes it to the caller.
    if (!m_Claimed.exchange(true, std::memory_order_acq_rel))
        m_First = std::current_exception();
    m_Failed.store(true, std::memory_order_relaxed);
}

void RunErrors::rethrowIfFailed()
{
    if (m_First != nullptr)
        std::rethrow_exception(m_First);
}

std::string RunErrors::describe() const
{
    if (m_First == nullptr)
        return {};
    try {
        std::rethrow_exception(m_First);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

} // namespace ParallelUtils
