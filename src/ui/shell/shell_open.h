// The shell's ways of opening a file and its menu's outward actions: the open dialog, the
// account, the support mail. Every open names where the file came from ("drop", "system_open",
// "picker", "library"); the tabs model keeps it with the path.
// Thread contract: UI thread only.
#pragma once

#include "src/ui/shell/shell_services.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

class QWidget;

namespace vx {

class TabsModel;

inline constexpr char kViaPicker[] = "picker";
inline constexpr char kViaLibrary[] = "library";

// The service's support mailbox (a value of the build).
QString supportMailbox();

// Opens `path` in the current tab.
void openLocal(TabsModel &tabs, const QString &path, const QString &via);

// A short notice at the bottom of the window `context` stands in (nothing outside a navigator).
void showShellNotice(QWidget *context, const QString &text);

// The open dialog of the file picker the services name (FilePicker when none).
QCoro::Task<std::optional<PlatformFile>> pickOneFile(const ShellServices &services, QWidget *context);

// The menu's open dialog: one file of any type, opened in the current tab. A second dialog
// while one is up is not refused. Never fails outward.
QCoro::Task<void> pickLocal(QPointer<QWidget> context, QPointer<TabsModel> tabs, ShellServices services);

// Signed out: starts the sign-in without waiting; signed in: the account page.
void openDesktopAccount(QWidget *context, const ShellServices &services);

// "mailto:<mail>?subject=…&body=…", both parameters percent-encoded.
QString desktopFeedbackUrl(const QString &mail, const QString &appVersion);
void sendDesktopFeedback(const ShellServices &services);

} // namespace vx
