#ifndef KLY_ASSERT_NATIVE_PD_H
#define KLY_ASSERT_NATIVE_PD_H

// What a failed assertion or a critical error does when no handler is set,
// one per platform (posix/ and windows/ KlyAssertPD.cpp). Private to
// KlyOSAL: the common part keeps the handlers and calls these otherwise.

#include "system/KlyAssert.h"

namespace kly_assert_native {

// kind is KlyAssertKindAssertion or KlyAssertKindCriticalError; text and
// file may be null.
void fail(unsigned kind, char const* text, char const* file, int line);

} // namespace kly_assert_native

#endif
