// The application's layout direction follows the UI language; what is placed or painted by hand
// follows the direction of the widget it stands in. Qt's layouts mirror by themselves, but not
// their margins, nor a geometry or a drawing computed in pixels.
// Thread contract: UI thread only.
#pragma once

#include <QMargins>
#include <QRect>
#include <QString>

#include <functional>

class QLayout;
class QWidget;

namespace vx {

// Makes `setting` (or the system's language, for none or "auto") the UI language, as setUiLocale
// does, and the application's layout direction that language's. The direction changes first, so
// the screens that name themselves again on the language change are built mirrored already.
// The toolkit's own texts follow the language too (useToolkitTranslations). A change is
// announced once, however many translations it swaps. Returns the language's code.
QString applyUiLanguage(const QString &setting, const QString &systemTag);

// Calls `place` now and after every change of `owner`'s layout direction, for as long as `owner`
// lives. `place` must not delete `owner`.
void followDirection(QWidget *owner, std::function<void()> place);

// `margins` written for left to right, as `widget`'s direction lays them out (left and right
// swapped right to left).
QMargins visualMargins(const QWidget *widget, const QMargins &margins);
// Keeps `layout`'s margins, written for left to right, on the right sides while `owner` (the
// widget the layout stands in) changes direction.
void mirrorMargins(QWidget *owner, QLayout *layout, const QMargins &margins);

// `rect`, placed as if `within` ran left to right, where `widget`'s direction puts it.
QRect visualRect(const QWidget *widget, const QRect &within, const QRect &rect);
QRectF visualRect(const QWidget *widget, const QRectF &within, const QRectF &rect);

// The side where lines start in `widget`'s direction, as an absolute alignment: painted text
// otherwise takes its side from its own script, and a Latin file name would stand left in a
// mirrored row.
Qt::Alignment startAlignment(const QWidget *widget);

} // namespace vx
