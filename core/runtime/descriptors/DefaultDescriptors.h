#ifndef KLY_DEFAULT_DESCRIPTORS_H
#define KLY_DEFAULT_DESCRIPTORS_H

#include <stdint.h>

#include "KlyCoreDescriptors.h"
#include "KlyResourceData.h"
#include "KlyResourcer.h"
#include "KlyWidgetLibrary.h"

class KlyFontConfigLoaderImpl;

// The resource data factory of one resource type ("image", "vectorimage",
// "model"): turns a resource configuration record into file resource data
// of that format, with the path joined to the resourcer's base path. load
// makes nothing for an empty path; create makes the record all the same.
// The factory owns the records it makes.
class ResourceDataFactory : public KlyResourceLoader
{
public:
    explicit ResourceDataFactory(char const* formatName) : m_formatName(formatName) {}
    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override;
    KlyResourceDataRef& create(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override;
    void deleteData(KlyResourceData* data) override;
    unsigned getCost() override;
    char const* getFormatName() const { return m_formatName; }

private:
    KlyResourceDataRef& make(KlyResourceDataRef& out, KlyResourceDataRef const& source, bool evenEmpty);
    char const* m_formatName;
};

// The core plug-in's widget library (interface 251): the core's script
// functions, the PriorityStack popup-stack type, the nine mediator state
// types and the four resource types with their factories. No widget types
// and no features. One object, made on first use and destroyed when the
// plug-in is unloaded; only the resolved types of its tables change.
class DefaultDescriptors : public KlyWidgetLibrary
{
public:
    static DefaultDescriptors& instance();

    FunctionDescriptor const* getFunctionDescriptors(uint32_t& count) override;
    PopupStackDescriptor const* getPopupStackDescriptors(uint32_t& count) override;
    StateDescriptor const* getStateDescriptors(uint32_t& count) override;
    WidgetTypeDescriptor const* getWidgetTypeDescriptors(uint32_t& count) override;
    FeatureDescriptor const* getFeatureDescriptors(uint32_t& count) override;
    KlyResourceDescriptor const* getResourceDescriptors(uint32_t& count) override;
    // Resolves every property descriptor of the function, popup-stack and
    // state tables (true when all resolved), then the resource descriptors
    // (a failure there is traced and does not change the result).
    bool ResolveTypes(KlyTypeManager* typeManager) override;
    ~DefaultDescriptors() override {}

    // The factories of the resource types.
    static ResourceDataFactory& imageFactory();
    static ResourceDataFactory& vectorImageFactory();
    static ResourceDataFactory& modelFactory();
    static KlyFontConfigLoaderImpl& fontFactory();

private:
    DefaultDescriptors() {}
};

#endif
