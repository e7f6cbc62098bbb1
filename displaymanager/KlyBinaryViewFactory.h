#ifndef KLY_BINARY_VIEW_FACTORY_H
#define KLY_BINARY_VIEW_FACTORY_H

#include <stddef.h>
#include <stdint.h>

#include "KlyViewFactory.h"
#include "KlyViewRecord.h"
#include "container/KlyMap.h"
#include "util/KlyFunctor.h"

// The view factory of one mapped binary view file. Construction checks the
// whole file against its end (header, block table, every offset array and
// record, every name, the stream offsets, the view records' entries and the
// class hierarchy's invariants) and indexes it in place: the name maps key
// on the names inside the mapped bytes, nothing is copied. A malformed file
// leaves the factory invalid after one Error trace on KLY_ViewFactory that
// names the block, the record and the field. The file must outlive the
// factory.
//
// The creating operations build widget trees by interpreting the file's
// streams (KlyViewInterpreter.cpp): every call has a context of its own and
// changes nothing in the factory, so cores of one model may share a factory
// across threads. Every interpretation is bounded: a view stream by its
// length, the file's other streams by the file's end, a given stream by its
// length; an unknown opcode, a cut operand or a stream that ends before it
// returns to level 0 stops it with an Error trace, and what was built so far
// is returned. The factory destroys only the widgets it built.
class KlyBinaryViewFactory : public KlyViewFactory, public KlyViewStreamInterpreter
{
public:
    typedef KlyFunctor1<void, KlyWidgetModel*> SceneCallback;

    static uint16_t const NoIndex = 0xFFFF;

    KlyBinaryViewFactory(void const* data, size_t size, uint32_t modelId, SceneCallback const& sceneCallback);
    ~KlyBinaryViewFactory() override;
    KlyBinaryViewFactory(KlyBinaryViewFactory const&) = delete;
    KlyBinaryViewFactory& operator=(KlyBinaryViewFactory const&) = delete;

    bool isValid() const { return m_valid; }

    // View-factory interface.
    KlyWidgetModel* createView(uint16_t viewId, KlyCreationRecord* record) override;
    KlyWidgetModel* createWidget(uint16_t classIndex, KlyWidgetModel* parent, KlyCreationRecord* record) override;
    KlyWidgetModel* createWidgetAgain(uint16_t classIndex, KlyWidgetModel* parent, KlyCreationRecord* record) override;
    KlyWidgetFeatureModel* createFeature(uint16_t featureClassIndex, KlyWidgetModel* widget, KlyCreationRecord* record) override;
    KlyWidgetModel* instantiate(void const* entry, KlyWidgetModel* parent, KlyCreationRecord* record) override;
    KlyWidgetModel* createScene(char const* sceneName, KlyCreationRecord* record) override;
    void prepareWidgetForDeletion(KlyWidgetModel* widget, KlyCreationRecord* record) override;
    void destroyView(KlyWidgetModel* widget, KlyCreationRecord* record) override;
    bool isKindOf(uint16_t classIndex, uint16_t baseIndex) override;
    void const* getView(uint16_t viewId) override;
    uint16_t getWidgetClassIndex(char const* className) override;
    uint16_t getFeatureClassIndex(char const* featureClassName) override;
    bool resolveProperties(PropertyRef* references, unsigned count) override;
    bool resolveFeatureProperties(PropertyRef* references, unsigned count) override;
    uint32_t getModelId() override { return m_modelId; }
    void registerWidgets(WidgetTypeDescriptor const* descriptors, unsigned count) override;
    void registerWidgetFeatures(FeatureDescriptor const* descriptors, unsigned count) override;
    WidgetTypeDescriptor const* getWidgetDescriptor(uint16_t classIndex) override;
    char const* getWidgetPropertyName(uint16_t classIndex, uint16_t propertyIndex) override;
    char const* getFeaturePropertyName(uint16_t featureClassIndex, uint16_t propertyIndex) override;
    char const* getWidgetClassName(uint16_t classIndex) override;
    char const* getFeatureClassName(uint16_t featureClassIndex) override;

    // Stream-interpretation interface.
    KlyWidgetModel* interpretBuffer(unsigned char const* stream, uint32_t length, void const* table, unsigned count,
                                    uint32_t tableSize, KlyCreationRecord* record) override;
    KlyWidgetModel* interpretStream(unsigned char const* stream, uint32_t length, KlyCreationRecord* record) override;

    // Reading the indexed file.
    unsigned getWidgetClassCount() const { return m_classCount; }
    unsigned getFeatureClassCount() const { return m_featureCount; }
    unsigned getViewCount() const { return m_views.count; }
    unsigned getSceneCount() const { return m_scenes.count; }
    // The view record reader of viewId; false when the id is not below the
    // view count.
    bool getViewRecord(uint16_t viewId, KlyViewRecord& out) const;
    // Scene i: its name and stream; null when i is not below the count.
    char const* getSceneName(unsigned i) const;
    unsigned char const* getSceneStream(unsigned i) const;
    // The defaults stream of a class or feature class; null for an unknown
    // index. Streams run at most to the file's end.
    unsigned char const* getClassDefaults(uint16_t classIndex) const;
    unsigned char const* getFeatureClassDefaults(uint16_t featureClassIndex) const;
    // Parent and descendant count of a class (0xFFFF and 0 when unknown),
    // its property count with the inherited ones, and the property count of
    // a feature class.
    uint16_t getParentClass(uint16_t classIndex) const;
    uint16_t getDescendantCount(uint16_t classIndex) const;
    uint16_t getPropertyCount(uint16_t classIndex) const;
    uint16_t getFeaturePropertyCount(uint16_t featureClassIndex) const;
    FeatureDescriptor const* getFeatureDescriptor(uint16_t featureClassIndex) const;
    // The constant-object block as the file has it (the last type-4 entry)
    // and its record count; null when the file has none.
    unsigned char const* getConstantBlock() const { return m_constants; }
    unsigned getConstantCount() const { return m_constantCount; }
    size_t getFileSize() const { return m_size; }
    unsigned char const* getFileData() const { return m_data; }

    // The class index of KlyInstantiator in this file, 0xFFFF when it has
    // none; fixed at construction.
    uint16_t getInstantiatorClass() const { return m_instantiatorClass; }
    // The descriptor registered for exactly this class (or feature class),
    // null when none.
    WidgetTypeDescriptor const* getRegisteredDescriptor(uint16_t classIndex) const
    {
        return classIndex < m_classCount ? m_classEntries[classIndex].descriptor : nullptr;
    }

private:
    friend class KlyViewBuild;
    typedef KlyMap<char const*, uint16_t> NameMap;
    // Classes with at most this many own property names search them in
    // place; longer lists are indexed by a name map.
    static unsigned const SmallNameCount = 8;

    struct Block
    {
        Block() : present(false), count(0), base(0), offsets(0) {}
        bool present;
        uint32_t count;
        uint32_t base;
        // File offset of the record offsets (behind the base).
        size_t offsets;
    };

    struct ClassEntry
    {
        char const* name;
        char const* ownNames;
        unsigned char const* defaults;
        uint16_t parent;
        uint16_t descendants;
        uint16_t propertyCount;
        uint16_t ownCount;
        NameMap properties;
        WidgetTypeDescriptor const* descriptor;
    };

    struct FeatureEntry
    {
        char const* name;
        char const* propertyNames;
        unsigned char const* defaults;
        uint16_t propertyCount;
        NameMap properties;
        FeatureDescriptor const* descriptor;
    };

    bool load();
    bool readBlockTable();
    bool indexClasses();
    bool indexFeatures();
    bool checkScenes();
    bool checkViews();
    bool checkOffsets(int type, Block const& block);
    bool recordOffset(Block const& block, uint32_t i, uint64_t& out) const;
    // Reads count NUL-terminated names from offset at; false when one does
    // not end inside the file. next is the offset behind the last.
    bool readNames(uint64_t at, unsigned count, uint64_t& next) const;
    void malformed(int block, uint32_t record, char const* field);
    void noMemory(char const* what);
    void release();
    bool resolveWidgetProperty(PropertyRef& ref);
    bool resolveFeatureProperty(PropertyRef& ref);
    uint16_t findOwnProperty(uint16_t classIndex, char const* name) const;
    // Position of name among count NUL-terminated names (through the map
    // when there are more than SmallNameCount), or 0xFFFF.
    static uint16_t findInNames(char const* names, unsigned count, NameMap const& map, char const* name);
    static char const* nthName(char const* first, unsigned k);

    uint32_t m_modelId;
    unsigned char const* m_data;
    size_t m_size;
    bool m_valid;
    Block m_classes;
    Block m_views;
    Block m_features;
    Block m_scenes;
    Block m_viewNames;
    unsigned char const* m_constants;
    uint32_t m_constantCount;
    NameMap m_classNames;
    NameMap m_featureNames;
    ClassEntry* m_classEntries;
    unsigned m_classCount;
    FeatureEntry* m_featureEntries;
    unsigned m_featureCount;
    SceneCallback m_sceneCallback;
    uint16_t m_instantiatorClass;
};

#endif
