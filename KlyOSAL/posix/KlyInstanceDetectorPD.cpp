/*
 * Keeps the detector in StatusNotOpen for good: open returns false without storing its arguments,
 * so close only resets fields to the values the constructor gave them.
 */
#include "pd/KlyInstanceDetectorPD.h"

// The device build never detects a second instance.
KlyInstanceDetectorPD::KlyInstanceDetectorPD()
    : m_status(StatusNotOpen), m_event(nullptr), m_loop(nullptr), m_signalTask(*this)
{
}

KlyInstanceDetectorPD::~KlyInstanceDetectorPD() {}

bool KlyInstanceDetectorPD::open(kly::container::String const&, KlyWorkLoop*, KlyFunctor0<void> const&)
{
    return false;
}

void KlyInstanceDetectorPD::close()
{
    m_status = StatusNotOpen;
    m_event = nullptr;
    m_loop = nullptr;
}

void KlyInstanceDetectorPD::onSignal() {}
