// The About dialog: the version line with its copy button, the manual update check, the store
// rating when the account has an address for it, and the help and legal pages.
// Thread contract: UI thread only.
#pragma once

#include "src/ui/kit/navigator.h"
#include "src/ui/shell/shell_services.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace vx {

inline constexpr int kAboutColumnWidth = 360;
inline constexpr char kStoreReviewEntryKey[] = "store-review-entry";

// "Veltrano 1.4.0 (57) · store" for a packaged install, "… · portable" otherwise (a build from
// source included); empty without a version.
QString aboutVersionLine(const QString &version, const QString &build, bool packaged);

// The dialog's content (the dialog's own view state: the version line and `checking`).
class DesktopAbout : public QWidget {
    Q_OBJECT
public:
    explicit DesktopAbout(ShellServices services, QWidget *parent = nullptr);

    QString versionLine() const { return _versionLine; }
    bool checking() const { return _checking; }
    QPushButton *copyButton() const { return _copy; }
    QPushButton *updateButton() const { return _update; }
    // The rating entry, or null while the account has no address for it.
    QPushButton *storeReviewEntry() const { return _storeReview; }
    QPushButton *closeButton() const { return _close; }

    // The update button's press: one check at a time.
    void checkUpdates();
    void copyVersion();

private:
    QCoro::Task<void> _check();
    void renderUpdate();
    void renderStoreReview();
    void openSitePage(const QString &path);
    void openAddress(const QString &url);

    ShellServices _services;
    QString _versionLine;
    bool _checking = false;
    QLabel *_version;
    QPushButton *_copy;
    QPushButton *_update;
    QVBoxLayout *_reviewSlot;
    QPushButton *_storeReview = nullptr;
    QPushButton *_close;
};

// Opens the dialog over `context`'s navigator; null when it stands in none.
ModalRoute *openDesktopAbout(QWidget *context, ShellServices services);
// The same, completing when the dialog has closed.
QCoro::Task<void> showDesktopAbout(QWidget *context, ShellServices services);

} // namespace vx
