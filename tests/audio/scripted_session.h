// A scripted extraction session for tests: records the options it is given and plays a script
// instead of a file (writes PCM, reports positions, log lines and the end).
#pragma once

#include "base/completer.h"
#include "protocol/window_grid.h"
#include "src/audio/extraction_session.h"

#include <QFile>
#include <QMap>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace vx::test {

class ScriptedSession;

// What one scripted session does.
struct Script {
    std::optional<QString> hangOnProperty; // setting this property never completes
    bool hangOpen = false;
    bool hangDispose = false;
    bool failDispose = false;
    std::function<void(ScriptedSession &)> play; // runs a turn after open
};

class ScriptedSession final : public ExtractionSession {
public:
    explicit ScriptedSession(Script script) : _script(std::move(script)) {}
    ~ScriptedSession() override { releaseHangs(); }

    QCoro::Task<void> setProperty(const QString &name, const QString &value) override
    {
        names << name;
        values[name] = value;
        if (_script.hangOnProperty == name)
            co_await _hang.future();
    }
    QCoro::Task<void> open(const QString &media) override
    {
        opened = media;
        if (_script.play)
            QTimer::singleShot(0, this, [this] { _script.play(*this); });
        if (_script.hangOpen)
            co_await _hang.future();
    }
    QCoro::Task<void> dispose() override
    {
        ++disposeCalls;
        if (_script.hangDispose)
            co_await _hang.future();
        if (_script.failDispose)
            throw std::runtime_error("dispose failed");
        disposed = true;
    }

    void logLine(const char *prefix, const char *level, const QString &text)
    {
        deliverLog({QString::fromUtf8(prefix), QString::fromUtf8(level), text});
    }
    void at(double seconds) { Q_EMIT position(seconds); }
    void complete() { Q_EMIT completed(true); }
    // Appends `count` samples (value = index) to the PCM output file.
    void writePcm(int64_t count)
    {
        QFile file(values.value(QStringLiteral("ao-pcm-file")));
        ASSERT_TRUE(file.open(QIODevice::Append));
        std::vector<int16_t> samples(static_cast<size_t>(count));
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = int16_t(i % 30000);
        file.write(reinterpret_cast<const char *>(samples.data()), qint64(samples.size() * 2));
    }
    void releaseHangs() { _hang.complete(); }

    QStringList names;
    QMap<QString, QString> values;
    QString opened;
    int disposeCalls = 0;
    bool disposed = false;

private:
    Script _script;
    Completer<void> _hang;
};

// Plays the requested span: writes its samples and reports the end.
inline Script playsSpan()
{
    return Script{std::nullopt, false, false, false, [](ScriptedSession &s) {
                      const double start = s.values.value(QStringLiteral("start")).toDouble();
                      const double end = s.values.value(QStringLiteral("end")).toDouble();
                      s.at(start);
                      s.writePcm(AudioSpan{start, end}.samples());
                      s.complete();
                  }};
}

// Reaches the end without writing anything.
inline Script endsWithoutPcm()
{
    return Script{std::nullopt, false, false, false, [](ScriptedSession &s) { s.complete(); }};
}

// Limits far above anything a healthy scripted step takes, with a quick cancellation poll.
} // namespace vx::test
