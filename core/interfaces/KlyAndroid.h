#ifndef KLY_ANDROID_H
#define KLY_ANDROID_H

#include <stdint.h>

// The host application's interface on the device (interface 502): the host
// owns the native window the renderers draw into. Only the first operation
// is used by the system; the host may add its own after it.
//
// Operations in table order.
class KlyAndroid
{
public:
    // The native window handle (a pointer-sized word; 32 bits on the device).
    virtual uintptr_t getNativeWindow() = 0;

protected:
    ~KlyAndroid() {}
};

#endif
