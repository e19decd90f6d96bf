#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

/// Slows the guessing of a password: after `free_failures` failed attempts under one key (an
/// address, an account), each further attempt must wait 1, 2, 4… seconds (at most 60) after the
/// last failure. A success clears the key. Safe to use from several threads.
class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginThrottle(int free_failures, std::size_t max_keys = 4096)
        : m_free(free_failures), m_max_keys(max_keys)
    {
    }

    /// Seconds `key` must still wait before its next attempt (0: go ahead).
    int wait_left(const std::string& key, Clock::time_point now = Clock::now()) const;
    /// Counts a failed attempt, or clears the key after a success.
    void record(const std::string& key, bool success, Clock::time_point now = Clock::now());

    /// The wait after `failures` failed attempts in a row, `free_failures` of them free.
    static int delay_seconds(int failures, int free_failures);

private:
    struct Failures {
        int count = 0;
        Clock::time_point last;
    };
    int m_free;
    std::size_t m_max_keys;
    mutable std::mutex m_mutex;
    std::map<std::string, Failures> m_failures;
};
