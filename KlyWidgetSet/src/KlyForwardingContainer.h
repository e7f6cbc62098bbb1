/*
 * Puts one property container implementation behind the virtual calls of a model interface. A call
 * through the interface lands in an override here, which hands its arguments unchanged to the
 * KlyPropertyContainerImpl base and returns that base's result. The template adds no state of its
 * own. Each forward names the base explicitly, because the unqualified name would find the
 * override itself and recurse without end. When the interface changes an operation, the override
 * has to follow; the keyword override makes a signature that no longer matches fail to compile.
 */
#ifndef KLY_FORWARDING_CONTAINER_H
#define KLY_FORWARDING_CONTAINER_H

#include "KlyPropertyContainerImpl.h"

// A model object whose KlyPropertyContainer interface (through Interface,
// which derives from it) is the shared implementation: the 27 container
// operations forward to the members of the same names. The names and the
// debug information of the base operations are the deriving class's.
template <class Interface>
class KlyForwardingContainer : public KlyPropertyContainerImpl, public Interface
{
public:
    // Only the implementation base receives arguments. Interface is left out of the initialiser
    // list, so a type used for it needs a default constructor.
    KlyForwardingContainer(uint16_t id, KlyPropertyRecord* records, uint16_t count)
        : KlyPropertyContainerImpl(id, records, count)
    {
    }

    // The conversion from this belongs here, where the full type is known: with two bases, the
    // interface part can lie at another address than the implementation part, and a forced cast
    // between the two would miss it.
    KlyPropertyContainer* getContainerInterface() override { return this; }
    // A deriving class may leave this as it is. KlyMediatorModel does so, and its debug property
    // names therefore come from the shared implementation, while it overrides getPropertyName
    // itself.
    char const* getDebugPropertyName(KlyCoreContext* context, uint16_t index) override
    {
        return KlyPropertyContainerImpl::getDebugPropertyName(context, index);
    }

    uint16_t getPropertyCount() override { return KlyPropertyContainerImpl::getPropertyCount(); }
    uint16_t getId() override { return KlyPropertyContainerImpl::getId(); }
    bool subscribe(KlyCoreContext* c, uint16_t i, uintptr_t id, KlyFunctor0<void> const& f, bool now) override
    {
        return KlyPropertyContainerImpl::subscribe(c, i, id, f, now);
    }
    void removeObserver(KlyCoreContext* c, uint16_t i, uintptr_t id) override
    {
        KlyPropertyContainerImpl::removeObserver(c, i, id);
    }
    bool isPropertyValid(uint16_t i) override { return KlyPropertyContainerImpl::isPropertyValid(i); }
    bool reservedQuery(uint32_t a, uint32_t b) override { return KlyPropertyContainerImpl::reservedQuery(a, b); }
    bool observe(KlyCoreContext* c, uint16_t i, uint32_t depth) override
    {
        return KlyPropertyContainerImpl::observe(c, i, depth);
    }
    KlyPropertyStatus readValue(KlyCoreContext* c, uint16_t i, uint32_t t, void* b, uint32_t s) override
    {
        return KlyPropertyContainerImpl::readValue(c, i, t, b, s);
    }
    // s is a reference that passes through to the base, so what the base writes there reaches the
    // caller directly. The same holds for n in getListLength and s in getListElementSize.
    KlyPropertyStatus getValueSize(KlyCoreContext* c, uint16_t i, uint32_t t, uint32_t& s) override
    {
        return KlyPropertyContainerImpl::getValueSize(c, i, t, s);
    }
    KlyPropertyStatus writeValue(KlyCoreContext* c, uint16_t i, uint32_t t, void const* b, uint32_t s) override
    {
        return KlyPropertyContainerImpl::writeValue(c, i, t, b, s);
    }
    // The object pointer is untyped, so the compiler cannot check that it fits t. Both go on as
    // they came, and the caller has to keep them matched.
    KlyPropertyStatus readObject(KlyCoreContext* c, uint16_t i, uint32_t t, void* o) override
    {
        return KlyPropertyContainerImpl::readObject(c, i, t, o);
    }
    KlyPropertyStatus writeObject(KlyCoreContext* c, uint16_t i, uint32_t t, void const* o) override
    {
        return KlyPropertyContainerImpl::writeObject(c, i, t, o);
    }
    KlyPropertyStatus removeListElements(KlyCoreContext* c, uint16_t i, uint32_t p, uint32_t n) override
    {
        return KlyPropertyContainerImpl::removeListElements(c, i, p, n);
    }
    KlyPropertyStatus clearList(KlyCoreContext* c, uint16_t i) override
    {
        return KlyPropertyContainerImpl::clearList(c, i);
    }
    KlyPropertyStatus getListLength(KlyCoreContext* c, uint16_t i, uint32_t& n) override
    {
        return KlyPropertyContainerImpl::getListLength(c, i, n);
    }
    // p, t and s share one type, so a swapped pair would still compile. Keep the order of the
    // base's parameters when editing this or the other list forwards.
    KlyPropertyStatus readListValue(KlyCoreContext* c, uint16_t i, uint32_t p, uint32_t t, void* b,
                                    uint32_t s) override
    {
        return KlyPropertyContainerImpl::readListValue(c, i, p, t, b, s);
    }
    KlyPropertyStatus getListElementSize(KlyCoreContext* c, uint16_t i, uint32_t p, uint32_t t, uint32_t& s) override
    {
        return KlyPropertyContainerImpl::getListElementSize(c, i, p, t, s);
    }
    KlyPropertyStatus writeListValue(KlyCoreContext* c, uint16_t i, uint32_t p, uint32_t t, void const* b,
                                     uint32_t s) override
    {
        return KlyPropertyContainerImpl::writeListValue(c, i, p, t, b, s);
    }
    KlyPropertyStatus insertListValue(KlyCoreContext* c, uint16_t i, uint32_t p, uint32_t t, void const* b,
                                      uint32_t s) override
    {
        return KlyPropertyContainerImpl::insertListValue(c, i, p, t, b, s);
    }
    KlyPropertyStatus appendListValue(KlyCoreContext* c, uint16_t i, uint32_t t, void const* b, uint32_t s) override
    {
        return KlyPropertyContainerImpl::appendListValue(c, i, t, b, s);
    }
    KlyPropertyStatus readListObject(KlyCoreContext* c, uint16_t i, uint32_t p, uint32_t t, void* o) override
    {
        return KlyPropertyContainerImpl::readListObject(c, i, p, t, o);
    }
    KlyPropertyStatus writeListObject(KlyCoreContext* c, uint16_t i, uint32_t p, uint32_t t, void const* o) override
    {
        return KlyPropertyContainerImpl::writeListObject(c, i, p, t, o);
    }
    KlyPropertyStatus insertListObject(KlyCoreContext* c, uint16_t i, uint32_t p, uint32_t t,
                                       void const* o) override
    {
        return KlyPropertyContainerImpl::insertListObject(c, i, p, t, o);
    }
    KlyPropertyStatus appendListObject(KlyCoreContext* c, uint16_t i, uint32_t t, void const* o) override
    {
        return KlyPropertyContainerImpl::appendListObject(c, i, t, o);
    }
    uint32_t getPropertyType(KlyCoreContext* c, uint16_t i) override
    {
        return KlyPropertyContainerImpl::getPropertyType(c, i);
    }
    KlyPropertyStatus execute(KlyCoreContext* c, uint16_t i) override { return KlyPropertyContainerImpl::execute(c, i); }
    KlyPropertyStatus executeFunction(KlyCoreContext* c, uint16_t i) override
    {
        return KlyPropertyContainerImpl::executeFunction(c, i);
    }
};

#endif
