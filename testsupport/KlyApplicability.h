#ifndef KLY_APPLICABILITY_H
#define KLY_APPLICABILITY_H

// Evaluates a feature's applicability expression for one widget, as the
// modelling tool does: terms "w:Type" (the widget is of that type or derives
// from it) and "wf:Feature" (the widget carries that feature), "&&", "||",
// prefix "!" and parentheses, no blanks; "&&" binds closer than "||".

#include <functional>
#include <string>

namespace klytest {

class Applicability
{
public:
    typedef std::function<bool(std::string const&)> Test;

    Applicability(Test isKindOf, Test hasFeature) : m_isKindOf(isKindOf), m_hasFeature(hasFeature) {}

    // False for a malformed expression (ok then false as well).
    bool evaluate(std::string const& expression, bool& ok)
    {
        m_text = expression;
        m_at = 0;
        m_ok = true;
        bool value = orExpression();
        if (m_at != m_text.size())
            m_ok = false;
        ok = m_ok;
        return m_ok && value;
    }

private:
    bool take(char const* token)
    {
        std::string t(token);
        if (m_text.compare(m_at, t.size(), t) != 0)
            return false;
        m_at += t.size();
        return true;
    }
    bool orExpression()
    {
        bool value = andExpression();
        while (m_ok && take("||"))
            value = andExpression() || value;
        return value;
    }
    bool andExpression()
    {
        bool value = unary();
        while (m_ok && take("&&"))
            value = unary() && value;
        return value;
    }
    bool unary()
    {
        if (take("!"))
            return !unary();
        if (take("("))
        {
            bool value = orExpression();
            if (!take(")"))
                m_ok = false;
            return value;
        }
        bool feature = take("wf:");
        if (!feature && !take("w:"))
        {
            m_ok = false;
            return false;
        }
        size_t start = m_at;
        while (m_at < m_text.size() && std::string("&|!()").find(m_text[m_at]) == std::string::npos)
            ++m_at;
        std::string name = m_text.substr(start, m_at - start);
        if (name.empty())
        {
            m_ok = false;
            return false;
        }
        return feature ? m_hasFeature(name) : m_isKindOf(name);
    }

    Test m_isKindOf;
    Test m_hasFeature;
    std::string m_text;
    size_t m_at = 0;
    bool m_ok = true;
};

} // namespace klytest

#endif
