#ifndef KLY_MEMORY_REPORT_H
#define KLY_MEMORY_REPORT_H

#include <stdint.h>
#include "KlyExport.h"
#include "KlyTask.h"

class KlyWorkLoop;

// The periodic memory report: how much memory the memory manager holds from
// the system and how much is mapped from files, as an information report
// from "KlyMemoryManager" and a profiling record. Started by KLY_MID_LOADER_MEMORY_REPORT
// (the loader receiver), it posts itself again on its loop after each run.
class KLY_EXPORT KlyMemoryReport : public kly::Task
{
public:
    KlyMemoryReport();

    // The loop the task runs on and its period in milliseconds.
    void setup(KlyWorkLoop* loop, uint32_t periodMs);
    void execute() override;

    // The period a request asks for: rounded up to the next multiple of 500,
    // computed without overflow; 0 stays 0 (off).
    static uint32_t roundPeriod(uint32_t requestedMs);
    // The report text for these byte counts.
    static void buildText(unsigned long long sysBytes, unsigned long long sysMaxBytes,
                          unsigned long long mappedBytes, unsigned long long mappedMaxBytes,
                          char* buffer, unsigned size);

private:
    KlyWorkLoop* m_loop;
    uint32_t m_period;
};

#endif
