/*
 * Stores the state asked for and emits stateChanged within the same call, with no playback behind
 * it.
 */
#include "support/fakeplayerengine.h"

namespace vireon::test {

void FakePlayerEngine::play(const QString& address)
{
    played.append(address);
    // This list is shared by all fakes and outlives them.
    allPlayed().append(address);
    m_address = address;
    m_state = State::Playing;
    emit stateChanged(m_state, QStringLiteral("Playing"));
}

void FakePlayerEngine::stop()
{
    ++stops;
    m_state = State::Stopped;
    emit stateChanged(m_state, QStringLiteral("Stopped"));
}

void FakePlayerEngine::report(State state, const QString& detail)
{
    // Set before the signal, so a slot that calls state() sees the new one.
    m_state = state;
    emit stateChanged(m_state, detail);
}

void FakePlayerEngine::setPaused(bool paused)
{
    m_state = paused ? State::Paused : State::Playing;
    emit stateChanged(m_state, QString());
}

QStringList& allPlayed()
{
    static QStringList list;
    return list;
}

std::unique_ptr<PlayerEngine> makeFakeEngine() { return std::make_unique<FakePlayerEngine>(); }

}  // namespace vireon::test
