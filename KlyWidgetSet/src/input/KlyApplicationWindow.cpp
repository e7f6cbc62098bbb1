/*
 * Hands touches, keys and rotary steps to an attached forwarder, each after allowed has found the
 * forwarder present and the widget's property true, and writes the widget's image through the same
 * resolved property references.
 */
#include "input/KlyApplicationWindow.h"

#include "KlyRendererLink.h"
#include "KlyWidgetSetProps.h"

KlyApplicationWindow::KlyApplicationWindow(KlyCreationRecord* record, KlyWidgetModel* widget)
    : m_record(record), m_widget(widget), m_image(klyws::makeRef("KlyImage", "image")),
      m_forwardTouch(klyws::makeRef("KlyApplicationWindowWidget", "forwardTouch")),
      m_forwardKey(klyws::makeRef("KlyApplicationWindowWidget", "forwardKey"))
{
}

bool KlyApplicationWindow::allowed(PropertyRef& ref)
{
    KlyCoreContext* context = m_record != nullptr ? m_record->widgetContext : nullptr;
    bool on = false;
    // The forwarder is tested first, so the forward methods may use m_forwarder unchecked once
    // this answers true. A property that cannot be resolved or read counts as not allowed.
    return m_forwarder != nullptr && klyws::resolve(klyws::viewFactoryOf(m_record), ref) &&
           klyws::readBool(context, m_widget, ref, on) && on;
}

bool KlyApplicationWindow::setImage(uintptr_t image)
{
    KlyCoreContext* context = m_record != nullptr ? m_record->widgetContext : nullptr;
    return klyws::resolve(klyws::viewFactoryOf(m_record), m_image) &&
           klyws::write(context, m_widget, m_image, KLY_TYPE_IMAGE, image);
}

bool KlyApplicationWindow::forwardRotary(int32_t increment)
{
    // Rotary steps follow the permission for keys.
    if (!allowed(m_forwardKey))
        return false;
    m_forwarder->forwardRotary(increment);
    return true;
}

bool KlyApplicationWindow::forwardKey(int32_t keyId, int32_t status)
{
    if (!allowed(m_forwardKey))
        return false;
    m_forwarder->forwardKey(keyId, status);
    return true;
}

bool KlyApplicationWindow::forwardTouch(int32_t status, int32_t x, int32_t y)
{
    if (!allowed(m_forwardTouch))
        return false;
    KlyRendererLink* link = m_record != nullptr ? static_cast<KlyRendererLink*>(m_record->rendererLink) : nullptr;
    // The forwarder expects the widget's own coordinates. Without a renderer link the point goes
    // on unchanged.
    if (link != nullptr)
    {
        int32_t in[2] = {x, y};
        int32_t out[2] = {0, 0};
        link->transformPoint(out, m_widget, false, in);
        x = out[0];
        y = out[1];
    }
    m_forwarder->forwardTouch(status, x, y);
    return true;
}
