#pragma once

// APOTHIX_UNDER_SANITIZER is set when this file is built with AddressSanitizer or
// ThreadSanitizer. GCC says so with __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__, clang 14 only
// through __has_feature. Their shadow memory is reserved as terabytes of address space, so a
// test must not bound the address space then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define APOTHIX_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define APOTHIX_UNDER_SANITIZER 1
#endif
#endif
