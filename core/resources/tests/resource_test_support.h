#ifndef KLY_RESOURCE_TEST_SUPPORT_H
#define KLY_RESOURCE_TEST_SUPPORT_H

// Fakes and captures shared by the tests of the type manager, the resourcer
// and the caches.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "container/KlyString.h"
#include "report/KlyReport.h"
#include "trace/KlyTraceServer.h"
#include "types/KlyType.h"
#include "types/KlyTypeIds.h"

#include "KlyTraceRecorder.h"

#include "KlyResourceAlloc.h"
#include "KlyResourceFile.h"
#include "KlyResourceRecord.h"
#include "KlyResourcer.h"

namespace restest {

using Report = klytest::ReportRecorder::Report;

// Catches reports while it lives.
class ReportCapture
{
public:
    std::vector<Report> reports() const { return m_recorder.reports(); }

private:
    klytest::ReportRecorder m_recorder;
};

// Catches the texts of the channels it is given (mask 31 while it lives).
class TraceCapture
{
public:
    explicit TraceCapture(std::vector<kly::tracing::TraceChannel*> channels) : m_recorder(channels) {}

    // A text at that level that contains part.
    bool containsAt(unsigned level, std::string const& part) const
    {
        for (auto const& l : m_recorder.lines())
            if (l.level == level && l.text.find(part) != std::string::npos)
                return true;
        return false;
    }

    // A line "<level>:<text>" that contains part.
    bool contains(std::string const& part) const
    {
        for (auto const& l : m_recorder.lines())
            if ((std::to_string(l.level) + ":" + l.text).find(part) != std::string::npos)
                return true;
        return false;
    }

private:
    klytest::TraceRecorder m_recorder;
};

// Plain data of a given size and hash; the hash defaults to its address.
class FakeData : public KlyResourceData
{
public:
    FakeData(unsigned short type, KlyResourceLoader* owner, unsigned size, int tag)
        : KlyResourceData(type, owner), m_size(size), m_tag(tag), m_hash(0), m_fixedHash(false)
    {
    }
    uint32_t getHash() const override { return m_fixedHash ? m_hash : KlyResourceData::getHash(); }
    unsigned getSize() const override { return m_size; }
    // Equal when both have a fixed hash and the same tag.
    bool equals(KlyResourceData const& other) const override
    {
        FakeData const* o = static_cast<FakeData const*>(&other);
        return m_fixedHash && o->m_fixedHash && o->m_tag == m_tag;
    }
    void setHash(uint32_t h)
    {
        m_hash = h;
        m_fixedHash = true;
    }
    int tag() const { return m_tag; }

private:
    unsigned m_size;
    int m_tag;
    uint32_t m_hash;
    bool m_fixedHash;
};

// A loader into one target type that counts its calls.
class FakeLoader final : public KlyResourceLoader
{
public:
    explicit FakeLoader(unsigned cost = 1, unsigned size = 1) : m_cost(cost), m_size(size) {}

    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override
    {
        ++loads;
        out.release();
        if (fail || source.isNull())
            return out;
        out.reset(klyres::createData<FakeData>(target, this, m_size, ++m_made));
        if (!out.isNull())
            status = 0;
        return out;
    }
    void deleteData(KlyResourceData* data) override
    {
        ++deletes;
        if (retired)
            calledWhileRetired = true;
        KlyResourceData::destroyAndFree(data);
    }
    unsigned getCost() override { return m_cost; }

    unsigned short target = KLY_RESOURCE_NO_TYPE;
    std::atomic<int> loads{0};
    std::atomic<int> deletes{0};
    bool fail = false;
    // Set by a test once the loader is uninstalled: any later deleteData is
    // a call into a loader that may be gone.
    bool retired = false;
    bool calledWhileRetired = false;

private:
    unsigned m_cost;
    unsigned m_size;
    std::atomic<int> m_made{0};
};

// A restore loader that makes a KlyResourceFile of its type from attribute
// 0 ("path"); nothing when the attribute is absent or empty (load) or
// absent (create).
class FakeRestoreLoader : public KlyResourceLoader
{
public:
    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override
    {
        ++loads;
        return make(out, source, false);
    }
    KlyResourceDataRef& create(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override
    {
        ++creates;
        return make(out, source, true);
    }
    void deleteData(KlyResourceData* data) override
    {
        ++deletes;
        KlyResourceData::destroyAndFree(data);
    }

    unsigned short type = KLY_RESOURCE_NO_TYPE;
    std::atomic<int> loads{0};
    std::atomic<int> creates{0};
    std::atomic<int> deletes{0};
    bool refuseCreate = false;

private:
    KlyResourceDataRef& make(KlyResourceDataRef& out, KlyResourceDataRef const& source, bool creating)
    {
        out.release();
        if (source.isNull())
            return out;
        KlyResourceRecord const* record = static_cast<KlyResourceRecord const*>(source.get());
        kly::container::String path;
        bool have = KlyResourceRecord::getStringAttribute(record, 0, path, KLY_TYPE_STRING);
        if (creating ? refuseCreate : (!have || path.isEmpty()))
            return out;
        out.reset(klyres::createData<KlyResourceFile>(type, this, record->getResourcer(), path.getUTF8()));
        return out;
    }
};

// The attributes of the descriptors in these tests: "path" (string) and
// "size" (int32_t).
inline KlyTypeBase& stringType()
{
    static KlyTypeBase t("string", KLY_TYPE_STRING);
    return t;
}
inline KlyTypeBase& int32Type()
{
    static KlyTypeBase t("int32_t", KLY_TYPE_INT32);
    return t;
}
inline KlyResourceAttributeDescriptor const* attributes()
{
    static KlyResourceAttributeDescriptor a[2] = {
        {&stringType(), &stringType(), "path", "path to the resource", {0, 0, 0, 0}, 0},
        {&int32Type(), &int32Type(), "size", "font size", {0, 0, 0, 0}, 0},
    };
    return a;
}

} // namespace restest

#endif
