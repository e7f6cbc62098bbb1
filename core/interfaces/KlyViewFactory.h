#ifndef KLY_VIEW_FACTORY_H
#define KLY_VIEW_FACTORY_H

#include <stdint.h>
#include <string.h>

#include "KlyWidgetLibraryRecords.h"

class KlyWidgetModel;
class KlyWidgetFeatureModel;
struct KlyCreationRecord;

// The view factory of one loaded view file (interface 402, version 402):
// builds and tears down widget trees from the file's streams and answers
// name, index and kind questions about its classes. Class and feature class
// indices are 16-bit; 0xFFFF means "none". Unknown names give 0xFFFF,
// unknown indices "<noname>" or null. The order of the operations is part of
// the plug-in contract.
class KlyViewFactory
{
public:
    // 0: the root widget of view viewId, or null.
    virtual KlyWidgetModel* createView(uint16_t viewId, KlyCreationRecord* record) = 0;
    // 1: one widget of the class with its defaults, parent pointer set (not
    // entered into the parent's child list), or null.
    virtual KlyWidgetModel* createWidget(uint16_t classIndex, KlyWidgetModel* parent, KlyCreationRecord* record) = 0;
    // 2: a second entry of the same operation.
    virtual KlyWidgetModel* createWidgetAgain(uint16_t classIndex, KlyWidgetModel* parent, KlyCreationRecord* record) = 0;
    // 3: the widget's feature of the class (created when it has none).
    virtual KlyWidgetFeatureModel* createFeature(uint16_t featureClassIndex, KlyWidgetModel* widget, KlyCreationRecord* record) = 0;
    // 4: interprets an animation entry of a view record under the parent;
    // the first widget added, or null.
    virtual KlyWidgetModel* instantiate(void const* entry, KlyWidgetModel* parent, KlyCreationRecord* record) = 0;
    // 5: the root widget of the named scene, or null.
    virtual KlyWidgetModel* createScene(char const* sceneName, KlyCreationRecord* record) = 0;
    // 6: notifies and unlinks a subtree that leaves its scene.
    virtual void prepareWidgetForDeletion(KlyWidgetModel* widget, KlyCreationRecord* record) = 0;
    // 7: destroys a subtree prepared for deletion.
    virtual void destroyView(KlyWidgetModel* widget, KlyCreationRecord* record) = 0;
    // 8: true when class classIndex is baseIndex or derives from it.
    virtual bool isKindOf(uint16_t classIndex, uint16_t baseIndex) = 0;
    // 9: the view record of viewId in the file, or null.
    virtual void const* getView(uint16_t viewId) = 0;
    // 10, 11: class index by name, or 0xFFFF.
    virtual uint16_t getWidgetClassIndex(char const* className) = 0;
    virtual uint16_t getFeatureClassIndex(char const* featureClassName) = 0;
    // 12, 13: resolves every reference (all of them are visited); true when
    // every one resolved.
    virtual bool resolveProperties(PropertyRef* references, unsigned count) = 0;
    virtual bool resolveFeatureProperties(PropertyRef* references, unsigned count) = 0;
    // 14
    virtual uint32_t getModelId() = 0;
    // 15, 16: matches descriptors to the file's classes by name; a class
    // keeps the first descriptor registered for it.
    virtual void registerWidgets(WidgetTypeDescriptor const* descriptors, unsigned count) = 0;
    virtual void registerWidgetFeatures(FeatureDescriptor const* descriptors, unsigned count) = 0;
    // 17: the class's descriptor or its nearest registered ancestor's, or null.
    virtual WidgetTypeDescriptor const* getWidgetDescriptor(uint16_t classIndex) = 0;
    // 18 to 21: names, "<noname>" for unknown indices.
    virtual char const* getWidgetPropertyName(uint16_t classIndex, uint16_t propertyIndex) = 0;
    virtual char const* getFeaturePropertyName(uint16_t featureClassIndex, uint16_t propertyIndex) = 0;
    virtual char const* getWidgetClassName(uint16_t classIndex) = 0;
    virtual char const* getFeatureClassName(uint16_t featureClassIndex) = 0;
    // 22
    virtual ~KlyViewFactory() {}
};

// Resolves an optional feature property by the names of the feature's
// properties, so that a file without it (a widget set that does not declare
// it) gives no Error trace: false, the reference unresolved, when the
// feature or the property is absent.
inline bool klyResolveOptionalFeatureProperty(KlyViewFactory* factory, PropertyRef& ref)
{
    ref.typeIndex = 0xFFFFu;
    ref.propertyIndex = 0xFFFFu;
    if (factory == nullptr || ref.typeName == nullptr || ref.propertyName == nullptr)
        return false;
    uint16_t const type = factory->getFeatureClassIndex(ref.typeName);
    if (type == 0xFFFFu)
        return false;
    for (uint16_t i = 0; i < 0xFFFFu; ++i)
    {
        char const* name = factory->getFeaturePropertyName(type, i);
        if (name == nullptr || strcmp(name, "<noname>") == 0)
            return false;
        if (strcmp(name, ref.propertyName) == 0)
        {
            ref.typeIndex = type;
            ref.propertyIndex = i;
            return true;
        }
    }
    return false;
}

// The second interface of a view factory: interprets streams that do not
// come from its file. Each stream is read at most `length` bytes; an
// interpretation stops at its end.
class KlyViewStreamInterpreter
{
public:
    // Builds the stream's widgets from level 0 with table (laid out like the
    // constant-object block: a 32-bit base counted from the table's start,
    // then count record offsets, all inside tableSize bytes) as the constant
    // table of this call. Null when stream or table is null.
    virtual KlyWidgetModel* interpretBuffer(unsigned char const* stream, uint32_t length, void const* table,
                                            unsigned count, uint32_t tableSize, KlyCreationRecord* record) = 0;
    // Builds the stream's widgets with the file's constant table; null for
    // a null stream.
    virtual KlyWidgetModel* interpretStream(unsigned char const* stream, uint32_t length,
                                            KlyCreationRecord* record) = 0;
    virtual ~KlyViewStreamInterpreter() {}
};

#endif
