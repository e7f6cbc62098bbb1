/*
 * Checks a library's widget, feature and function descriptor tables against expected rows read
 * from a text file, reporting differences through GoogleTest. compareWithTranscription loads the
 * rows and walks them with one cursor: an owner row takes the next entry of its table, then
 * compareProperties uses up the property and enum rows below it and leaves the cursor on the next
 * owner row. Matching is by position and not by name, so the rows of each kind must stand in table
 * order. Types are compared as text through notation, and strings through expectText.
 */
#ifndef KLY_TABLE_COMPARE_H
#define KLY_TABLE_COMPARE_H

// Compares a library's descriptor tables field by field with a
// transcription in a tab-separated file. Rows (fields separated by tabs,
// "-" for null, "\n" for a line break, "*" for any text):
//   W name display description category base flags version1 version2 children count options create
//   F name display description category version count applicability create
//   N name description argument-count has-result
//   P name type group default description enum-count      (after W, F or N)
//   E label value                                          (after P)
// Types are written as the tables write them: bool, int32, float, string,
// uintptr_t, void, color, widget, font, image, "list of int32",
// "animation record", "function(int32,bool)" with " -> result" when the
// function returns something.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KlyWidgetLibraryRecords.h"
#include "types/KlyType.h"

namespace dmtest {

inline std::string unescape(std::string const& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
    {
        if (s[i] == '\\' && i + 1 < s.size())
        {
            char c = s[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        }
        else
            out += s[i];
    }
    return out;
}

// Builds the text for a type by recursion, so a list of a list of int32 reads "list of list of
// int32".
inline std::string notation(KlyType const* type)
{
    if (type == nullptr)
        return "(null)";
    switch (type->getClass())
    {
    case KlyType::classBase:
    {
        std::string name = static_cast<KlyTypeBase const*>(type)->getName();
        return name == "int32_t" ? "int32" : name;
    }
    case KlyType::classResource: return static_cast<KlyTypeResource const*>(type)->getName();
    // A typedef is written under its own name and is not followed to the type behind it.
    case KlyType::classTypedef: return static_cast<KlyTypeTypedef const*>(type)->getName();
    case KlyType::classList: return "list of " + notation(static_cast<KlyTypeList const*>(type)->getElementType());
    case KlyType::classRecord:
    {
        // A record counts as an animation record only by its shape: exactly one field, called
        // "name", of type string.
        auto const* r = static_cast<KlyTypeRecord const*>(type);
        if (r->getFieldCount() == 1 && r->getField("name") != nullptr && notation(r->getField("name")) == "string")
            return "animation record";
        return "record";
    }
    case KlyType::classFunction:
    {
        auto const* f = static_cast<KlyTypeFunction const*>(type);
        std::string s = "function(";
        for (unsigned i = 0; i < f->getArity(); ++i)
        {
            std::string a = notation(f->getFrom(i));
            // A single void parameter means no parameters, so the text is "function()" and not
            // "function(void)".
            if (f->getArity() == 1 && a == "void")
                break;
            s += (i > 0 ? "," : "") + a;
        }
        s += ")";
        std::string result = notation(f->getTo());
        if (f->getTo() != nullptr && result != "void")
            s += " -> " + result;
        return s;
    }
    }
    return "?";
}

// The ASSERT on a null pointer leaves only this function, so the caller goes on to compare its
// remaining fields.
inline void expectText(char const* actual, std::string const& expected, char const* what)
{
    if (expected == "*")
        return;
    if (expected == "-")
        EXPECT_EQ(actual, nullptr) << what;
    else
    {
        ASSERT_NE(actual, nullptr) << what << " expected " << expected;
        EXPECT_EQ(std::string(actual), unescape(expected)) << what;
    }
}

// Empty fields between tabs are kept, but an empty field after the last tab is dropped. Such a row
// comes out one field short and fails the size checks, which is why null is written as "-".
inline std::vector<std::string> splitTabs(std::string const& line)
{
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string item;
    while (std::getline(ss, item, '\t'))
        f.push_back(item);
    return f;
}

// Expects r on the first row after the owner and moves it past each P row and its E rows. If an
// ASSERT fails, r stays on the current row, and the caller then reports the leftover P and E rows
// as unexpected while stepping over them.
inline void compareProperties(std::vector<std::vector<std::string>> const& rows, size_t& r, PropertyDescriptor const* table,
                              unsigned count, std::string const& owner)
{
    unsigned k = 0;
    while (r < rows.size() && rows[r][0] == "P")
    {
        auto const& f = rows[r];
        ASSERT_EQ(f.size(), 7u) << owner;
        // Checked before table[k] is read, so a surplus P row cannot index past the table.
        ASSERT_LT(k, count) << owner << " has fewer properties than " << f[1];
        PropertyDescriptor const& p = table[k];
        std::string what = owner + "." + f[1];
        SCOPED_TRACE(what);
        expectText(p.name, f[1], "name");
        EXPECT_EQ(notation(p.type), f[2]);
        EXPECT_EQ(p.type, p.resolvedType);
        EXPECT_EQ(p.type->getTypeId(), 41u);
        expectText(p.group, f[3], "group");
        expectText(p.defaultValue, f[4], "default");
        expectText(p.description, f[5], "description");
        // Holds even where the transcription has "*", which makes expectText accept null as well.
        EXPECT_NE(p.description, nullptr);
        unsigned enums = static_cast<unsigned>(std::stoul(f[6]));
        EXPECT_EQ(p.enumCount, enums);
        EXPECT_EQ(p.enumEntries == nullptr, enums == 0);
        ++r;
        unsigned e = 0;
        while (r < rows.size() && rows[r][0] == "E")
        {
            // The bound is the table's own count, because e indexes the table's entries; the count
            // column is compared with the number of E rows after the loop.
            ASSERT_LT(e, p.enumCount);
            expectText(p.enumEntries[e].label, rows[r][1], "enum label");
            expectText(p.enumEntries[e].value, rows[r][2], "enum value");
            ++e;
            ++r;
        }
        EXPECT_EQ(e, enums);
        ++k;
    }
    // Catches table properties that have no row; surplus rows were stopped inside the loop.
    EXPECT_EQ(k, count) << owner;
}

inline void compareWithTranscription(std::string const& path, WidgetTypeDescriptor const* widgets, unsigned widgetCount,
                                     FeatureDescriptor const* features, unsigned featureCount,
                                     FunctionDescriptor const* functions, unsigned functionCount)
{
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << path;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    // Blank lines and lines starting with # are left out, so they may stand between an owner and
    // its P rows. It also means each stored row has a first field to test.
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            rows.push_back(splitTabs(line));
    unsigned w = 0, fe = 0, fn = 0;
    size_t r = 0;
    while (r < rows.size())
    {
        auto const f = rows[r];
        if (f[0] == "W")
        {
            ASSERT_EQ(f.size(), 13u) << f[1];
            ASSERT_LT(w, widgetCount);
            WidgetTypeDescriptor const& d = widgets[w++];
            SCOPED_TRACE(f[1]);
            expectText(d.name, f[1], "name");
            expectText(d.displayName, f[2], "display name");
            expectText(d.description, f[3], "description");
            expectText(d.category, f[4], "category");
            expectText(d.baseType, f[5], "base");
            // Base 0 lets the file use prefixes: 0x10 reads as 16, and 010 as octal 8. The
            // property count below is read as plain decimal.
            EXPECT_EQ(d.flags, std::stoul(f[6], nullptr, 0));
            EXPECT_EQ(d.firstVersion, std::stoul(f[7], nullptr, 0));
            EXPECT_EQ(d.secondVersion, std::stoul(f[8], nullptr, 0));
            expectText(d.allowedChildren, f[9], "allowed children");
            EXPECT_EQ(d.propertyCount(), std::stoul(f[10]));
            EXPECT_EQ(d.options(), std::stoul(f[11], nullptr, 0));
            EXPECT_EQ(d.create != nullptr, f[12] == "create");
            // Create and destroy must be both set or both null.
            EXPECT_EQ(d.destroy != nullptr, d.create != nullptr);
            EXPECT_EQ(d.properties == nullptr, d.propertyCount() == 0);
            ++r;
            compareProperties(rows, r, d.properties, d.propertyCount(), f[1]);
        }
        else if (f[0] == "F")
        {
            ASSERT_EQ(f.size(), 9u) << f[1];
            ASSERT_LT(fe, featureCount);
            FeatureDescriptor const& d = features[fe++];
            SCOPED_TRACE(f[1]);
            expectText(d.name, f[1], "name");
            expectText(d.displayName, f[2], "display name");
            expectText(d.description, f[3], "description");
            expectText(d.category, f[4], "category");
            EXPECT_EQ(d.version, std::stoul(f[5], nullptr, 0));
            EXPECT_EQ(d.propertyCount, std::stoul(f[6]));
            expectText(d.applicability, f[7], "applicability");
            EXPECT_EQ(d.create != nullptr, f[8] == "create");
            EXPECT_EQ(d.destroy != nullptr, d.create != nullptr);
            EXPECT_EQ(d.properties == nullptr, d.propertyCount == 0);
            ++r;
            compareProperties(rows, r, d.properties, static_cast<unsigned>(d.propertyCount), f[1]);
        }
        else if (f[0] == "N")
        {
            ASSERT_EQ(f.size(), 5u) << f[1];
            ASSERT_LT(fn, functionCount);
            FunctionDescriptor const& d = functions[fn++];
            SCOPED_TRACE(f[1]);
            expectText(d.name, f[1], "name");
            expectText(d.description, f[2], "description");
            unsigned arguments = static_cast<unsigned>(std::stoul(f[3]));
            EXPECT_EQ(d.argumentCount, arguments);
            EXPECT_EQ(d.arguments == nullptr, arguments == 0);
            bool result = f[4] == "result";
            EXPECT_EQ(d.result != nullptr, result);
            ++r;
            // Arguments, then the result as one more row.
            std::vector<PropertyDescriptor> all;
            // The null check keeps a table without arguments from being read when the row claims
            // some; the missing entries then show up as surplus P rows.
            for (unsigned i = 0; i < arguments && d.arguments != nullptr; ++i)
                all.push_back(d.arguments[i]);
            // The result comes last, so a function with two arguments and a result needs three P
            // rows.
            if (d.result != nullptr)
                all.push_back(*d.result);
            compareProperties(rows, r, all.data(), static_cast<unsigned>(all.size()), f[1]);
        }
        else
        {
            // Also reached by P or E rows left behind by a failed comparison. The step forward is
            // needed for the loop to end.
            ADD_FAILURE() << "unexpected row " << f[0];
            ++r;
        }
    }
    // The checks in the loop catch only surplus rows; these totals catch table entries the file
    // does not list.
    EXPECT_EQ(w, widgetCount);
    EXPECT_EQ(fe, featureCount);
    EXPECT_EQ(fn, functionCount);
}

} // namespace dmtest

#endif
