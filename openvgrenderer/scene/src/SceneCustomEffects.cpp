// The shader parameters of custom-effect widgets: the widget type's
// properties whose names the implementation knows, read into its parameter
// records by kind.

#include <string.h>

#include "KlyCustomEffect.h"
#include "KlyViewFactory.h"
#include "KlyWidgetModel.h"
#include "SceneConnectorImpl.h"
#include "report/KlyReport.h"
#include "types/KlyTypeIds.h"

namespace kly {
namespace openvg {

// Reads a custom-effect widget's properties into the parameter records of its effect object.
// getCustomEffects walks the properties of the widget's type, gets a resolved property index for
// them through getCustomEffectPropertyDescriptor, which caches it in m_effectDescriptors, and
// looks up the effect's record of the same name. The record's kind selects a row of kKinds, and
// that row decides the expected type, the way of reading and the wording of a failure. Records
// that were read go into the caller's holder, whose implementation is assigned only if nothing
// failed.
kly::tracing::TraceChannel& sceneConnectorTrace()
{
    // The OpenVG renderer's block of channel ids starts at 2500.
    static kly::tracing::TraceChannel channel("KLY_Renderer_SceneConnector", 2504, 0);
    return channel;
}

namespace {

// One row per parameter kind. In a list row, propertyType is the type of the list and elementType
// that of its items; elementType 41 instead selects one read of the whole value.
struct KindInfo
{
    char const* name;      // as in the type-mismatch trace
    char const* text;      // as in the read-failure report
    uint32_t propertyType;
    uint32_t elementType;  // 41: a single value
    uint32_t elementSize;
    uint32_t elements;
    char const* ending;
};

char const kEnd[] = "\".";
// Indexed directly by a record's kind, so the rows must stay in the order of the kind values; row
// 0 fills the index no kind uses. A mat3, row 14, is read as 9 floats of 4 bytes, 36 bytes in all.
// The image rows can carry size 0 because their branch stores a handle and does not use
// elementSize.
KindInfo const kKinds[18] = {
    {nullptr, nullptr, 0, 0, 0, 0, nullptr},
    {"eCustom_bool", "bool", KLY_TYPE_BOOL, 41, 1, 1, kEnd},
    {"eCustom_int", "int", KLY_TYPE_INT32, 41, 4, 1, kEnd},
    {"eCustom_float", "float", KLY_TYPE_FLOAT, 41, 4, 1, kEnd},
    {"eCustom_vec2", "vec2", 24, KLY_TYPE_FLOAT, 4, 2, "\". Did you put 2 elements in the list?"},
    {"eCustom_vec3", "vec3", 24, KLY_TYPE_FLOAT, 4, 3, "\". Did you put 3 elements in the list?"},
    {"eCustom_vec4", "vec4", 24, KLY_TYPE_FLOAT, 4, 4, "\". Did you put 4 elements in the list?"},
    {"eCustom_bvec2", "bvec2", 14, KLY_TYPE_BOOL, 1, 2, "\". Did you put 2 elements in the list?"},
    {"eCustom_bvec3", "bvec3", 14, KLY_TYPE_BOOL, 1, 3, "\". Did you put 3 elements in the list?"},
    {"eCustom_bvec4", "bvec4", 14, KLY_TYPE_BOOL, 1, 4, "\". Did you put 4 elements in the list?"},
    {"eCustom_ivec2", "ivec2", 22, KLY_TYPE_INT32, 4, 2, "\". Did you put 2 elements in the list?"},
    {"eCustom_ivec3", "ivec3", 22, KLY_TYPE_INT32, 4, 3, "\". Did you put 3 elements in the list?"},
    {"eCustom_ivec4", "ivec4", 22, KLY_TYPE_INT32, 4, 4, "\". Did you put 4 elements in the list?"},
    {"eCustom_mat2", "mat2", 24, KLY_TYPE_FLOAT, 4, 4, "\". Did you put 4 elements in the list?"},
    {"eCustom_mat3", "mat3", 24, KLY_TYPE_FLOAT, 4, 9, "\". Did you put 9 elements in the list?"},
    {"eCustom_mat4", "mat4", 24, KLY_TYPE_FLOAT, 4, 16, "\". Did you put 16 elements in the list?"},
    {"eCustom_sampler2D", "sampler2d", KLY_TYPE_IMAGE, 41, 0, 1, kEnd},
    {"eCustom_samplerCube", "samplerCube", KLY_TYPE_IMAGE, 41, 0, 1, kEnd},
};

void traceError(char const* text)
{
    if (!sceneConnectorTrace().isEnabled(kly::tracing::TraceLevelError))
        return;
    kly::container::String s;
    s.appendUTF8(text);
    kly::tracing::TraceServer::trace(sceneConnectorTrace(), kly::tracing::TraceLevelError, s);
}

} // namespace

// Answers from the cache first, so the descriptor is examined only on a miss. Type 3 with property
// 5 gives the key 196613. A property that does not resolve is not entered, so a later call tries
// it again.
KlyCustomEffectDescriptor const* SceneConnectorImpl::getCustomEffectPropertyDescriptor(
    uint16_t typeIndex, uint16_t property, WidgetTypeDescriptor const* descriptor)
{
    // Type index and property number side by side: distinct pairs never
    // share a key.
    uint32_t key = static_cast<uint32_t>(typeIndex) << 16 | property;
    if (KlyCustomEffectDescriptor const* found = m_effectDescriptors.find(key))
        return found;
    KlyViewFactory* factory = m_blocks[0].factory;
    if (descriptor == nullptr || property >= descriptor->propertyCount() || factory == nullptr)
        return nullptr;
    PropertyDescriptor const* p = &descriptor->properties[property];
    PropertyRef ref{descriptor->name, 0xFFFF, p->name, 0xFFFF};
    if (!factory->resolveProperties(&ref, 1) || !ref.isResolved())
    {
        if (sceneConnectorTrace().isEnabled(kly::tracing::TraceLevelError))
        {
            kly::container::String s;
            s.appendUTF8("[SceneConnectorImpl::getCustomEffectPropertyDescriptor] Could not resolve KlyCustomEffect "
                         "widget \"");
            s.appendUTF8(descriptor->name);
            s.appendUTF8("\", property \"");
            s.appendUTF8(p->name);
            s.appendUTF8("\".");
            kly::tracing::TraceServer::trace(sceneConnectorTrace(), kly::tracing::TraceLevelError, s);
        }
        return nullptr;
    }
    if (!m_effectDescriptors.insert(key, KlyCustomEffectDescriptor{ref.propertyIndex, p}))
    {
        traceError("[SceneConnectorImpl::getCustomEffectPropertyDescriptor] No memory available!");
        return nullptr;
    }
    // insert reports just success or failure, so the entry is looked up to give the caller the one
    // held by the map, not the temporary passed in above.
    return m_effectDescriptors.find(key);
}

// True covers two outcomes: parameters in holder, or a widget that is no custom effect, for which
// holder is not touched. After a failure in the loop, holder still owns a partly filled object, so
// callers must go by the result and not by whether holder is set.
bool SceneConnectorImpl::getCustomEffects(KlyWidgetModel* widget, kly::UniquePtr<KlyCustomEffectParameters>& holder)
{
    if (widget == nullptr || widget->getImplementation() == nullptr)
        return false;
    // A widget whose object was not made as a custom effect has none.
    KlyCustomEffectImplementation* effect = isCustomEffect(widget) ? effectOf(widget) : nullptr;
    if (effect == nullptr)
        return true;
    holder = kly::makeUnique<KlyCustomEffectParameters>();
    if (!holder)
        return false;
    KlyViewFactory* factory = m_blocks[0].factory;
    WidgetTypeDescriptor const* descriptor = factory != nullptr ? factory->getWidgetDescriptor(widget->getId()) : nullptr;
    if (descriptor == nullptr)
    {
        traceError("[SceneConnectorImpl::getCustomEffects] getWidgetDescriptor failed.");
        return false;
    }
    bool result = true;
    for (unsigned p = 0; p < descriptor->propertyCount(); ++p)
    {
        KlyCustomEffectDescriptor const* r =
            getCustomEffectPropertyDescriptor(widget->getId(), static_cast<uint16_t>(p), descriptor);
        if (r == nullptr)
        {
            traceError("[SceneConnectorImpl::getCustomEffects] getCustomEffectPropertyDescriptor failed.");
            result = false;
            // An unresolved property ends the walk, whereas a wrong type or a failed read further
            // down clears result and lets the remaining properties be checked and reported too.
            break;
        }
        KlyCustomEffectParameter* par = effect->findParameter(r->descriptor->name);
        // Properties the effect has no record for are skipped without an error. The range test
        // keeps the index below within rows 1 to 17.
        if (par == nullptr || par->kind < 1 || par->kind > 17)
            continue;
        KindInfo const& kind = kKinds[par->kind];
        KlyType const* type = r->descriptor->resolvedType;
        uint32_t typeId = type != nullptr ? type->getTypeId() : static_cast<uint32_t>(KLY_TYPE_INVALID);
        if (typeId != kind.propertyType)
        {
            if (sceneConnectorTrace().isEnabled(kly::tracing::TraceLevelError))
            {
                kly::container::String s;
                s.appendUTF8("[SceneConnectorImpl::getCustomEffects] widget property type not matching: ");
                s.appendUTF8(kind.name);
                s.appendUTF8(" != ");
                s.append(static_cast<unsigned>(typeId));
                kly::tracing::TraceServer::trace(sceneConnectorTrace(), kly::tracing::TraceLevelError, s);
            }
            result = false;
            continue;
        }
        // Up to here a list's type was compared but not its length, hence the question about the
        // element count in the report. Reading stops at the first element that fails, and elements
        // beyond the expected number are not read. The floats of a vec3 go to value + 0, + 4 and +
        // 8.
        bool ok = true;
        if (par->kind >= eCustom_sampler2D)
        {
            // Read into a local first, so that a failed read leaves the handle in the record as it
            // was.
            KlyResourceHandle local;
            ok = widget->readObject(context(), r->propertyIndex, KLY_TYPE_IMAGE, &local) == KlyPropertyStatus::OK;
            if (ok)
                *reinterpret_cast<KlyResourceHandle*>(par->value) = local;
        }
        else if (kind.elementType == 41)
            ok = widget->readValue(context(), r->propertyIndex, kind.propertyType, par->value, kind.elementSize) ==
                 KlyPropertyStatus::OK;
        else
            for (uint32_t i = 0; i < kind.elements && ok; ++i)
                ok = widget->readListValue(context(), r->propertyIndex, i, kind.elementType,
                                           par->value + i * kind.elementSize, kind.elementSize) == KlyPropertyStatus::OK;
        if (ok)
        {
            if (!holder->parameters.tryAppend(par))
                result = false;
            continue;
        }
        KlyReportMsg report(KlyReportMsgData::MsgTypeError);
        report.sender.appendUTF8("KLY_Renderer_SceneConnector");
        report.text.appendUTF8("Could not read property ");
        report.text.appendUTF8(kind.text);
        report.text.appendUTF8(" \"");
        report.text.appendUTF8(r->descriptor->name);
        report.text.appendUTF8(kind.ending);
        result = false;
    }
    // The feature pass would take parameters from the 3D material features,
    // whose references this renderer never resolves: it contributes true.
    if (result)
        holder->implementation = effect;
    return result;
}

} // namespace openvg
} // namespace kly
