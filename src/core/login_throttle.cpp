/*
 * Tracks consecutive failures per key and turns their count into a waiting time. Callers ask
 * wait_left() before an attempt and report its outcome through record(); one mutex guards the map
 * in both.
 */
#include "core/login_throttle.h"

#include <algorithm>

int LoginThrottle::delay_seconds(int failures, int free_failures)
{
    if (failures < free_failures)
        return 0;
    // With 5 free failures, the 5th gives 1 second, the 7th gives 4, and the 11th 64, cut to 60.
    // The inner limit keeps the shift from overflowing.
    return std::min(60, 1 << std::min(failures - free_failures, 6));
}

int LoginThrottle::wait_left(const std::string& key, Clock::time_point now) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_failures.find(key);
    if (it == m_failures.end())
        return 0;
    const int delay = delay_seconds(it->second.count, m_free);
    // Whole seconds are rounded down, so 2.9 seconds into a 4-second delay still leaves 2.
    const auto passed = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.last).count();
    return passed >= delay ? 0 : int(delay - passed);
}

void LoginThrottle::record(const std::string& key, bool success, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    if (success) {
        m_failures.erase(key);
        return;
    }
    if (m_failures.size() >= m_max_keys && !m_failures.count(key)) {
        // Forget keys quiet for a quarter of an hour; then, if still full, the first one.
        const auto cutoff = now - std::chrono::minutes(15);
        for (auto it = m_failures.begin(); it != m_failures.end();)
            it = it->second.last < cutoff ? m_failures.erase(it) : std::next(it);
        if (m_failures.size() >= m_max_keys)
            m_failures.erase(m_failures.begin());
    }
    Failures& f = m_failures[key];
    ++f.count;
    f.last = now;
}
