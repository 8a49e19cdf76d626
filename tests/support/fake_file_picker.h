// The save dialog of the file picker, scripted: it writes to a chosen path, is cancelled, or
// fails to write; it records what it was opened with and can be held open until released.
// Thread contract: the test thread.
#pragma once

#include "base/completer.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QWidget;

namespace vx::test {

class FakeFilePicker {
public:
    enum class Answer { save, cancel, failWrite };

    struct State {
        Answer answer = Answer::save;
        QString path; // where a save writes
        int opened = 0;
        QString title;
        QString suggestedName;
        QByteArray bytes;
        // While set, the dialog stays open until the test completes it.
        std::optional<Completer<void>> hold;
    };

    FakeFilePicker() : _state(std::make_shared<State>()) {}

    State &state() const { return *_state; }

    // The picker's saveFile, for whoever takes one as a function.
    std::function<QCoro::Task<std::optional<QUrl>>(QWidget *, QByteArray, QString, QString)> saveFile() const
    {
        return [state = _state](QWidget *, QByteArray bytes, QString title, QString name) {
            return answer(state, std::move(bytes), std::move(title), std::move(name));
        };
    }

private:
    static QCoro::Task<std::optional<QUrl>> answer(std::shared_ptr<State> state, QByteArray bytes, QString title,
                                                   QString name)
    {
        state->opened += 1;
        state->title = title;
        state->suggestedName = name;
        state->bytes = bytes;
        if (state->hold) {
            CompleterFuture<void> released = state->hold->future();
            co_await released;
        }
        switch (state->answer) {
        case Answer::cancel:
            co_return std::nullopt;
        case Answer::failWrite:
            throw std::runtime_error("cannot write the chosen file");
        case Answer::save:
            break;
        }
        QFile file(state->path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            throw std::runtime_error("cannot write the chosen file");
        co_return QUrl::fromLocalFile(state->path);
    }

    std::shared_ptr<State> _state;
};

} // namespace vx::test
