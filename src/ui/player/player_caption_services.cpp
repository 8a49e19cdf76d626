#include "src/ui/player/player_caption_services.h"

#include "src/ui/kit/dialogs.h"
#include "src/ui/kit/navigator.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace vx {

QCoro::Task<std::optional<int>> showSourcePickerSheet(QWidget *screen, std::vector<SourcePickerRow> rows)
{
    Navigator *navigator = screen ? Navigator::of(screen) : nullptr;
    if (!navigator)
        co_return std::nullopt;
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(2);
    for (size_t i = 0; i < rows.size(); ++i) {
        const SourcePickerRow &row = rows[i];
        if (row.icon == SourcePickerRow::Icon::info) {
            // Information only: it says why the source differs from the remembered one.
            auto *info = new QLabel(row.title, content);
            info->setWordWrap(true);
            QFont small = info->font();
            small.setPointSizeF(small.pointSizeF() * 0.9);
            info->setFont(small);
            info->setContentsMargins(12, 6, 12, 6);
            layout->addWidget(info);
            continue;
        }
        QString text = row.title;
        if (row.subtitle)
            text += QLatin1Char('\n') + *row.subtitle;
        auto *button = new QPushButton(text, content);
        button->setFlat(true);
        button->setEnabled(row.enabled);
        button->setStyleSheet(QStringLiteral("text-align: left; padding: 8px 12px;"));
        if (row.icon == SourcePickerRow::Icon::file)
            button->setIcon(content->style()->standardIcon(QStyle::SP_DialogOpenButton));
        const int index = int(i);
        QObject::connect(button, &QPushButton::clicked, content, [content, index] { closeRoute(content, index); });
        layout->addWidget(button);
    }
    QCoro::Task<RouteResult> showing = showAdaptiveSheet(*navigator, content);
    const RouteResult result = co_await std::move(showing);
    if (!result || !result->canConvert<int>())
        co_return std::nullopt;
    co_return result->toInt();
}

} // namespace vx
