// The two language pickers every screen shares: the list of all target languages, and the
// sheet that asks for the subtitle language before the first translation.
// Thread contract: UI thread only.
#pragma once

#include "src/ui/kit/navigator.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QListWidget;
class QListWidgetItem;

namespace vx {

// Makes `list` a picker's list: a click, Enter or Space on a row chooses it, and the list takes
// the focus as its dialog opens, on row `current` (none when -1), scrolled to it.
void makePickerList(QListWidget *list, int current, std::function<void(QListWidgetItem *)> choose);

// Gives `box`'s open list a picker's keys and marks: Enter and Space choose the row the keyboard
// stands on, that row is ringed, and the value the box holds carries the picker's check mark.
void makePickerSelect(QComboBox *box);

// The common languages come first, then a divider, then the others.
inline constexpr int kCommonTargetLanguages = 13;

// The list inside the picker: one row per target language (code as data), a divider after the
// first 13; choosing a row closes the route with its code.
class LanguageList : public QWidget {
    Q_OBJECT
public:
    LanguageList(const QString &selected, QWidget *parent = nullptr);
    QListWidget *list() const { return _list; }
    // The row index of `code`, or -1 (the divider has a row of its own).
    int rowOf(const QString &code) const;
    // The code of the marked row, if any.
    std::optional<QString> markedCode() const;

private:
    QListWidget *_list;
};

// The target-language sheet: the suggested codes (extended by "More languages") with one
// selected, and the start button that closes the route with the selection.
class TargetLanguageSheet : public QWidget {
    Q_OBJECT
public:
    explicit TargetLanguageSheet(QStringList suggested, QWidget *parent = nullptr);

    const QStringList &choices() const { return _choices; }
    const QString &selected() const { return _selected; }
    void select(const QString &code);
    // What "More languages" does with the code the language list answered (none: nothing).
    void adoptPicked(const std::optional<QString> &code);

private:
    void render();
    QCoro::Task<void> pickMore();

    QStringList _choices;
    QString _selected;
    QListWidget *_rows;
};

QCoro::Task<std::optional<QString>> pickLanguage(Navigator &navigator, const QString &selected,
                                                 const std::optional<QString> &title = std::nullopt);
// The first translation's question. It is the profile's, not a screen's: it waits while a route of
// no screen (Settings, About) is open, which keeps its keys, and a second asker while it is up (the
// screen of a video opened meanwhile) shares its answer rather than asking again.
QCoro::Task<std::optional<QString>> confirmTargetLanguage(Navigator &navigator, QStringList suggested);

} // namespace vx
