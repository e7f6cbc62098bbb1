// The library's two entry points.
#include <new>

#include "KlyIPCSdkImpl.h"
#include "memory/KlyMemoryManager.h"

extern "C" {

KlyIPCSdk* kly_createIPC()
{
    void* block = KlyMemoryManager::allocMem(sizeof(kly::ipc::KlyIPCSdkImpl));
    if (block == nullptr)
        return nullptr;
    return new (block) kly::ipc::KlyIPCSdkImpl();
}

void kly_destroyIPC(KlyIPCSdk* sdk)
{
    if (sdk == nullptr)
        return;
    // Base pointer, virtual destructor: the implementation's shutdown runs first. The block came
    // from allocMem, so freeMem takes it back, not delete.
    sdk->~KlyIPCSdk();
    KlyMemoryManager::freeMem(sdk);
}
}
