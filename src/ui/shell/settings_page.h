// The settings page in its dialog form: a navigation column (General, Subtitles, Account, and
// About, which opens the About dialog) beside the selected pane's entries. Every value is read
// from and written through AppSettings; the page keeps only which pane is selected.
// Thread contract: UI thread only.
#pragma once

#include "src/ui/kit/navigator.h"
#include "src/ui/shell/shell_services.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace vx {

inline constexpr int kSettingsNavigationWidth = 144;

enum class SettingsPane { general = 0, subtitles = 1, account = 2 };

// The entries' keys (object names), for the keyboard, screen readers and tests.
namespace settings_entry {
inline constexpr char uiLanguage[] = "settings-ui-language";
inline constexpr char appearance[] = "settings-appearance";
inline constexpr char desktopShortcut[] = "settings-desktop-shortcut";
inline constexpr char signIn[] = "settings-sign-in";
inline constexpr char signInSpinner[] = "settings-sign-in-spinner";
inline constexpr char account[] = "settings-account";
inline constexpr char targetLanguage[] = "settings-target-language";
inline constexpr char captionMode[] = "settings-caption-mode";
inline constexpr char autoTranslate[] = "settings-auto-translate";
} // namespace settings_entry

// "浅色" for "light", "跟随系统" for "system", "深色" for anything else.
QString appearanceLabel(const QString &value);

class SettingsPage : public QWidget {
    Q_OBJECT
public:
    SettingsPage(ShellServices services, bool inDialog, QWidget *parent = nullptr);

    SettingsPane pane() const { return _pane; }
    void selectPane(SettingsPane pane);
    // The entries of the pane shown, in order (headers included).
    const std::vector<QWidget *> &entries() const { return _shown; }
    // An entry of the pane shown by its key, or null.
    QWidget *entry(const char *key) const;
    QWidget *navigationButton(int index) const;

    QString _uiLanguageLabel() const;
    static QString _appearanceLabel(const QString &value) { return appearanceLabel(value); }

    QCoro::Task<void> _pickUiLanguage();
    QCoro::Task<void> _pickAppearance();
    QCoro::Task<void> _pickTargetLanguage();
    void _setAutoTranslate(bool value);
    void _setSubtitleMode(const QString &name);
    QCoro::Task<void> _signIn();
    void _openAccount();
    void _openAbout();

private:
    void scheduleRebuild();
    void rebuild();
    std::vector<QWidget *> buildEntries();
    QWidget *header(const QString &text);
    void renderNavigation();

    ShellServices _services;
    bool _inDialog;
    SettingsPane _pane = SettingsPane::general;
    bool _rebuildPending = false;
    std::vector<QPushButton *> _navigation;
    QWidget *_navigationColumn = nullptr;
    QLabel *_title = nullptr;
    QPushButton *_close = nullptr;
    QScrollArea *_scroll;
    std::vector<QWidget *> _shown;
};

// The page in the desktop page dialog over `context`'s navigator; null when it stands in none.
ModalRoute *openDesktopSettings(QWidget *context, ShellServices services);
// The same, completing when the dialog has closed.
QCoro::Task<void> showDesktopSettings(QWidget *context, ShellServices services);

} // namespace vx
