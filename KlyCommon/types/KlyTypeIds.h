#ifndef KLY_TYPE_IDS_H
#define KLY_TYPE_IDS_H

// Numeric ids of the built-in types that code names directly. The type
// manager holds the registered objects; these ids are fixed in every build.
enum KlyTypeId
{
    KLY_TYPE_BOOL = 0,
    KLY_TYPE_UINT8 = 1,
    KLY_TYPE_UINT16 = 2,
    KLY_TYPE_UINT32 = 3,
    KLY_TYPE_UINT64 = 4,
    KLY_TYPE_INT8 = 5,
    KLY_TYPE_INT16 = 6,
    KLY_TYPE_INT32 = 7,
    KLY_TYPE_INT64 = 8,
    KLY_TYPE_FLOAT = 9,
    KLY_TYPE_DOUBLE = 10,
    KLY_TYPE_STRING = 11,
    KLY_TYPE_DATA = 12,
    KLY_TYPE_UINTPTR = 13,
    KLY_TYPE_COLOR = 28,
    KLY_TYPE_DP_ID = 30,
    KLY_TYPE_EVENT_ID = 35,
    KLY_TYPE_FONT = 37,
    KLY_TYPE_IMAGE = 39,
    KLY_TYPE_INVALID = 41,
    KLY_TYPE_VOID = 42,
    // A list element named by its list and index (dp_list_element_const)
    // and an item's element reference (dp_list_element_item).
    KLY_TYPE_DP_LIST_ELEMENT_CONST = 44,
    KLY_TYPE_DP_LIST_ELEMENT_ITEM = 45,
    KLY_TYPE_MODEL = 47,
    KLY_TYPE_BYTEARRAY = 49,
    KLY_TYPE_PROPERTY_CONTAINER = 50,
    KLY_TYPE_WIDGET = 51,
    KLY_TYPE_EVENT = 52,
    // Not a registered type: closures on parameter stacks.
    KLY_TYPE_CLOSURE = 53,
    KLY_TYPE_LANGUAGE_ID = 59,
    // First id that the type manager gives at run time.
    KLY_TYPE_FIRST_DYNAMIC = 124
};

#endif
