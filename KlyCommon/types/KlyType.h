#ifndef KLY_TYPE_H
#define KLY_TYPE_H

#include <stdint.h>

#include "KlyExport.h"
#include "container/KlyChunkArray.h"
#include "container/KlyMap.h"
#include "util/KlyFunctor.h"

namespace kly {
namespace container {
class String;
}
}

class KlyTypeBase;
class KlyTypeTypedef;
class KlyTypeResourceMgr;

// A resource value: one pointer-sized word that only its manager interprets
// (the resourcer's are its resource objects). 0 stands for no resource.
typedef uintptr_t KlyResourceValue;

// Type objects describe the values that travel through the system: datapool
// items, script values, event and message parameters, widget properties,
// function signatures and resources. Every type object has a numeric type
// id; the type manager assigns the ids, and everything else compares types
// by id. A constructor that takes no id gives id 41 (the type "invalid"),
// which marks a type that is not registered yet.
//
// Type objects refer to other types by pointer and own none of them; the
// system never copies type objects.
class KLY_EXPORT KlyType
{
public:
    enum typeClass_t
    {
        classBase = 1,
        classResource = 2,
        classList = 3,
        classTypedef = 4,
        classRecord = 5,
        classFunction = 6
    };

    // Id of the type "invalid", the id of every unregistered type object.
    static unsigned const InvalidId = 41;

    KlyType(unsigned id, typeClass_t typeClass) : m_typeId(id), m_class(typeClass) {}

    // Equal type ids; the class is not compared.
    virtual bool shallowEqual(KlyType const& other) const;
    // Structural equality, per class.
    virtual bool deepEqual(KlyType const& other) const = 0;
    // Structural hash, per class. Types that deepEqual hash alike.
    virtual unsigned hash() const = 0;
    // Appends the type's text.
    virtual void toString(kly::container::String& out) const = 0;
    virtual ~KlyType();

    // The pointer form used by the hash map's type keys; null equals nothing.
    bool deepEqual(KlyType const* other) const { return other != nullptr && deepEqual(*other); }

    unsigned getTypeId() const { return m_typeId; }
    typeClass_t getClass() const { return m_class; }

    // Built-in type objects, usable before any type manager exists. They are
    // not constant: the type manager gives eventId its registered id.
    static KlyTypeBase uint32;        // "uint32_t", id 3
    static KlyTypeBase data;          // "data", id 12
    static KlyTypeTypedef eventId;    // "event_id" of data, id 41 until registered

private:
    friend class KlyTypeManagerImpl;
    void setTypeId(unsigned id) { m_typeId = id; }

    unsigned m_typeId;
    typeClass_t m_class;
};

// A named basic type (bool, int32_t, string). The name is not owned.
class KLY_EXPORT KlyTypeBase : public KlyType
{
public:
    explicit KlyTypeBase(char const* name);
    KlyTypeBase(char const* name, unsigned id);
    ~KlyTypeBase() override;

    using KlyType::deepEqual;
    bool deepEqual(KlyType const& other) const override;
    unsigned hash() const override;
    void toString(kly::container::String& out) const override;

    char const* getName() const { return m_name; }

private:
    char const* m_name;
};

// The manager of the values of resource types. A resource value is passed
// and returned by value; the manager alone interprets it. No virtual
// destructor: managers are never destroyed through this interface.
class KlyTypeResourceMgr
{
public:
    // Functor from a resource number to a resource value.
    typedef KlyFunctor1<KlyResourceValue, unsigned> Resolver;

    // The resource value of a resource number of the model's configuration,
    // with one reference taken for the caller.
    virtual KlyResourceValue getResource(unsigned handle) = 0;
    // Sets the functor that resolves resource numbers the manager does not
    // hold itself.
    virtual void setResolver(Resolver const& resolver) = 0;
    // Takes one more reference and returns the value under which it is held.
    virtual KlyResourceValue addRef(KlyResourceValue value) = 0;
    // Releases one reference.
    virtual void removeRef(KlyResourceValue value) = 0;
    // Whether two values denote the same resource.
    virtual bool isSameResource(KlyResourceValue a, KlyResourceValue b) = 0;
    // The value that stands for no resource.
    virtual KlyResourceValue nullResource() = 0;

protected:
    ~KlyTypeResourceMgr() {}
};

// A named resource type (image, font) whose values a KlyTypeResourceMgr
// manages. The manager may be absent and may be set at any time.
class KLY_EXPORT KlyTypeResource : public KlyType
{
public:
    explicit KlyTypeResource(char const* name);
    KlyTypeResource(char const* name, unsigned id);
    KlyTypeResource(char const* name, unsigned id, KlyTypeResourceMgr& manager);
    ~KlyTypeResource() override;

    using KlyType::deepEqual;
    bool deepEqual(KlyType const& other) const override;
    unsigned hash() const override;
    void toString(kly::container::String& out) const override;

    char const* getName() const { return m_name; }
    KlyTypeResourceMgr* getResourceMgr() const { return m_manager; }
    void setResourceMgr(KlyTypeResourceMgr* manager) { m_manager = manager; }

private:
    KlyTypeResourceMgr* m_manager;
    char const* m_name;
};

// A list of an element type.
class KLY_EXPORT KlyTypeList : public KlyType
{
public:
    explicit KlyTypeList(KlyType const& element);
    explicit KlyTypeList(KlyType const* element);
    KlyTypeList(unsigned id, KlyType const& element);
    ~KlyTypeList() override;

    using KlyType::deepEqual;
    bool deepEqual(KlyType const& other) const override;
    unsigned hash() const override;
    void toString(kly::container::String& out) const override;

    KlyType const* getElementType() const { return m_element; }

private:
    KlyType const* m_element;
};

// A named alias of another type. The name takes part in equality and hash,
// so that aliases of one base under different names (color, dp_id) stay
// different types as map keys.
class KLY_EXPORT KlyTypeTypedef : public KlyType
{
public:
    KlyTypeTypedef(char const* name, KlyType const& base);
    KlyTypeTypedef(char const* name, unsigned id, KlyType const& base);
    ~KlyTypeTypedef() override;

    using KlyType::deepEqual;
    bool deepEqual(KlyType const& other) const override;
    unsigned hash() const override;
    void toString(kly::container::String& out) const override;

    char const* getName() const { return m_name; }
    KlyType const* getBaseType() const { return m_base; }

private:
    KlyType const* m_base;
    char const* m_name;
};

// A record of named fields. The record owns copies of the field names; the
// field table keeps the order in which fields were added (for records of
// fewer than seven fields per hash bucket).
class KLY_EXPORT KlyTypeRecord : public KlyType
{
public:
    // Fields in array order; a name that is already present is skipped (the
    // first field of a name wins). A field whose copy cannot be allocated is
    // left out.
    KlyTypeRecord(KlyType const** fieldTypes, char const** fieldNames, unsigned count, unsigned id);
    // The other's fields, in its order, under a new id.
    KlyTypeRecord(unsigned id, KlyTypeRecord const& other);
    ~KlyTypeRecord() override;
    KlyTypeRecord(KlyTypeRecord const&) = delete;
    KlyTypeRecord& operator=(KlyTypeRecord const&) = delete;

    using KlyType::deepEqual;
    bool deepEqual(KlyType const& other) const override;
    unsigned hash() const override;
    void toString(kly::container::String& out) const override;

    // The field's type, or null.
    KlyType const* getField(char const* name) const;
    unsigned getFieldCount() const { return m_fields.count(); }
    void foreachField(KlyFunctor1<void, KlyType const*> const& functor) const;
    void foreachFieldName(KlyFunctor2<void, char const*, KlyType const*> const& functor) const;

private:
    typedef KlyMap<char const*, KlyType const*, KlyMapTextKeyTraits> FieldTable;
    void addField(char const* name, KlyType const* type);

    FieldTable m_fields;
};

// A function type: argument types in order and a result type.
class KLY_EXPORT KlyTypeFunction : public KlyType
{
public:
    explicit KlyTypeFunction(KlyType const& result);
    KlyTypeFunction(unsigned id, KlyType const* result);
    // An argument that cannot be stored (memory) is left out.
    KlyTypeFunction(KlyType const** arguments, unsigned count, KlyType const* result, unsigned id);
    ~KlyTypeFunction() override;
    KlyTypeFunction(KlyTypeFunction const&) = delete;
    KlyTypeFunction& operator=(KlyTypeFunction const&) = delete;

    using KlyType::deepEqual;
    bool deepEqual(KlyType const& other) const override;
    unsigned hash() const override;
    void toString(kly::container::String& out) const override;

    unsigned getArity() const { return m_arguments.GetCount(); }
    // Null at or past the arity.
    KlyType const* getFrom(unsigned index) const;
    KlyType const* getTo() const { return m_result; }
    // Appends an argument; false when memory runs out.
    bool addFrom(KlyType const* argument);
    // Takes a copy of the other's argument list; false when memory runs out
    // (the list is then empty).
    bool setFrom(KlyTypeFunction const& other);
    void foreachFrom(KlyFunctor1<void, KlyType const*> const& functor) const;

private:
    KlyChunkArray<KlyType const*> m_arguments;
    KlyType const* m_result;
};

// One reference of a resource value, with the manager that holds it (null
// for no manager, in which case the value is 0 and nothing is released).
class KLY_EXPORT KlyResourceHandle
{
public:
    KlyResourceHandle() : m_value(0), m_manager(nullptr) {}
    // A new reference from the source's manager.
    KlyResourceHandle(KlyResourceHandle const& other)
        : m_value(other.m_manager != nullptr ? other.m_manager->addRef(other.m_value) : 0),
          m_manager(other.m_manager)
    {
    }
    // Takes the new reference before it releases the old one, so assigning a
    // handle to itself, or a handle that holds the last reference of the same
    // resource, keeps the resource alive.
    KlyResourceHandle& operator=(KlyResourceHandle const& other)
    {
        KlyTypeResourceMgr* manager = other.m_manager;
        KlyResourceValue value = manager != nullptr ? manager->addRef(other.m_value) : 0;
        release();
        m_value = value;
        m_manager = manager;
        return *this;
    }
    virtual ~KlyResourceHandle() { release(); }

    // Releases the old reference and adopts value and manager without taking
    // a reference (hands an existing reference to this handle).
    void reset(KlyResourceValue value, KlyTypeResourceMgr* manager)
    {
        release();
        m_value = value;
        m_manager = manager;
    }

    KlyResourceValue getValue() const { return m_value; }
    KlyTypeResourceMgr* getResourceMgr() const { return m_manager; }

private:
    void release()
    {
        if (m_manager != nullptr)
            m_manager->removeRef(m_value);
    }

    KlyResourceValue m_value;
    KlyTypeResourceMgr* m_manager;
};

#endif
