#ifndef KLY_RESOURCE_DATA_H
#define KLY_RESOURCE_DATA_H

#include <stdint.h>

#include "KlyObjectTracker.h"

class KlyResourceData;
class KlyResourceDataRef;

// Resource type id that stands for no type.
static unsigned short const KLY_RESOURCE_NO_TYPE = 65535;

// A converter from one resource type into another. The resourcer chains
// loaders to make the form of a resource that a caller asks for.
class KlyResourceLoader
{
public:
    // Makes the target form of source into out. Sets status 0 on success and
    // leaves a non-zero status (the caller sets 3 first) on failure. Returns
    // out.
    virtual KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source,
                                     unsigned& status) = 0;
    // The same for a resource that is being created; forwards to load unless
    // the loader makes new resources differently.
    virtual KlyResourceDataRef& create(KlyResourceDataRef& out, KlyResourceDataRef const& source,
                                       unsigned& status);
    // Destroys and frees a data object that this loader made.
    virtual void deleteData(KlyResourceData* data) = 0;
    // The weight of one conversion step in the search for a chain.
    virtual unsigned getCost();

protected:
    ~KlyResourceLoader() {}
};

// The name under which loaders appear in the interface of the model runtime.
typedef KlyResourceLoader KlyFormatLoader;

// One form of the data of a resource: reference counted through its
// tracker, with its resource type id and the loader that made it (its owner,
// which destroys it when the last strong reference goes).
//
// Data objects are allocated from the memory manager and built in place;
// the owner's deleteData runs the destructor and frees the block
// (destroyAndFree).
class KlyResourceData
{
public:
    KlyResourceData(unsigned short typeId, KlyResourceLoader* owner);

    // The key hash in resource data caches; the object's address by default.
    virtual uint32_t getHash() const;
    // The weight in resource data caches; 1 by default.
    virtual unsigned getSize() const;
    // Gives up the object's tracker reference.
    virtual ~KlyResourceData();
    // Whether the other object holds the same data; false by default.
    virtual bool equals(KlyResourceData const& other) const;

    // What kind of object a data object is, for equals of the classes of
    // this library (the build has no run-time type information).
    enum DataClass
    {
        ClassPlain = 0,
        ClassRecord = 1,
        ClassFile = 2,
        ClassFont = 3,
        ClassMappedFile = 4,
        // The image library's decoded images, image headers and vector
        // images.
        ClassImage = 5,
        ClassImageHeader = 6,
        ClassVectorImage = 7
    };

    KlyObjectTracker* getTracker() const { return m_tracker; }
    DataClass getDataClass() const { return static_cast<DataClass>(m_dataClass); }
    unsigned short getTypeId() const { return m_typeId; }
    KlyResourceLoader* getOwner() const { return m_owner; }
    // False when the tracker could not be allocated: such an object cannot
    // be referenced and must be destroyed by its maker at once.
    bool isValid() const { return m_tracker != nullptr; }

    // Runs the destructor and frees the block (for loaders' deleteData).
    static void destroyAndFree(KlyResourceData* data);

protected:
    void setDataClass(DataClass dataClass) { m_dataClass = static_cast<uint8_t>(dataClass); }

private:
    KlyResourceData(KlyResourceData const&) = delete;
    KlyResourceData& operator=(KlyResourceData const&) = delete;

    KlyObjectTracker* m_tracker;
    unsigned short m_typeId;
    uint8_t m_dataClass;
    KlyResourceLoader* m_owner;
};

// A strong reference to a resource data object. Copying takes a strong
// reference; the last strong release clears the tracker's object pointer
// and hands the object to its owner's deleteData (an object without owner is
// destroyed and freed directly).
class KlyResourceDataRef
{
public:
    KlyResourceDataRef() : m_data(nullptr) {}
    // Takes a strong reference of data (null gives the empty reference).
    // The caller knows the object alive: it made it or holds a reference. A
    // data object whose tracker is missing is never referenced.
    explicit KlyResourceDataRef(KlyResourceData* data);
    KlyResourceDataRef(KlyResourceDataRef const& other);
    KlyResourceDataRef& operator=(KlyResourceDataRef const& other);
    ~KlyResourceDataRef() { release(); }

    // Drops the reference; the reference is empty afterwards.
    void release();
    // Replaces the reference by one of data.
    void reset(KlyResourceData* data);

    KlyResourceData* get() const { return m_data; }
    KlyResourceData* operator->() const { return m_data; }
    bool isNull() const { return m_data == nullptr; }
    explicit operator bool() const { return m_data != nullptr; }

private:
    friend class KlyResourceDataWeakRef;
    // Adopts a strong reference that the caller already took.
    void adopt(KlyResourceData* data);

    KlyResourceData* m_data;
};

// A weak reference: holds the tracker only. Locking yields the object with
// a new strong reference, or the empty reference when it is gone.
class KlyResourceDataWeakRef
{
public:
    KlyResourceDataWeakRef() : m_tracker(nullptr) {}
    explicit KlyResourceDataWeakRef(KlyResourceDataRef const& strong);
    KlyResourceDataWeakRef(KlyResourceDataWeakRef const& other);
    KlyResourceDataWeakRef& operator=(KlyResourceDataWeakRef const& other);
    ~KlyResourceDataWeakRef() { release(); }

    void release();
    void reset(KlyResourceDataRef const& strong);
    // A strong reference of the object, or the empty reference.
    KlyResourceDataRef lock() const;
    bool isNull() const { return m_tracker == nullptr; }

private:
    KlyObjectTracker* m_tracker;
};

#endif
