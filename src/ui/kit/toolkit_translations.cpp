#include "src/ui/kit/toolkit_translations.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

namespace vx {

namespace {

struct Installed {
    QPointer<QTranslator> translator;
    QString code;
};

Installed &installed()
{
    static Installed current;
    return current;
}

} // namespace

QString toolkitTranslationsFolder()
{
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

bool useToolkitTranslations(const QString &uiCode)
{
    Installed &now = installed();
    if (now.code == uiCode)
        return !now.translator.isNull();
    auto *app = QCoreApplication::instance();
    if (!app)
        return false;
    if (now.translator) {
        QCoreApplication::removeTranslator(now.translator);
        delete now.translator.data();
    }
    now.code = uiCode;
    // "zh-CN" → qtbase_zh_CN.qm, "de" → qtbase_de.qm.
    const QLocale locale(QString(uiCode).replace(u'-', u'_'));
    auto *translator = new QTranslator(app);
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), toolkitTranslationsFolder())) {
        delete translator;
        return false;
    }
    // Installing announces a language change, on which the toolkit would take the direction the
    // translation names for itself; ours was set from the interface language and stays.
    const Qt::LayoutDirection direction = QGuiApplication::layoutDirection();
    QCoreApplication::installTranslator(translator);
    if (QGuiApplication::layoutDirection() != direction)
        QGuiApplication::setLayoutDirection(direction);
    now.translator = translator;
    return true;
}

} // namespace vx
