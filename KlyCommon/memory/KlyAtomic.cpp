/*
 * Slow path of the spin lock: waiters read the word first and try the exchange only when it is 0.
 */
#include "memory/KlyAtomic.h"
#include "pd/KlyThreadPD.h"

void KlyUserspaceMutex::lockSlow()
{
    unsigned failed = 0;
    for (;;)
    {
        if (m_word.load(std::memory_order_relaxed) == 0 &&
            m_word.exchange(1, std::memory_order_acquire) == 0)
            return;
        if (++failed % 64 == 0)
            KlyThreadPD::sleepMs(1);
    }
}
