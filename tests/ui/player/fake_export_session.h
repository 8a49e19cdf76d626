// A running translation as the export controls read it, set by hand: its media and languages, and
// whether a window produced cues yet.
#pragma once

#include "src/ui/player/subtitle_export_controls.h"

namespace vx::test {

class FakeExportSession final : public SubtitleExportSession {
public:
    QString mediaId() const override { return id; }
    std::optional<QString> srcLang() const override { return src; }
    QString tgtLang() const override { return tgt; }
    bool translatesTrack() const override { return track; }
    bool hasTranslatedCues() const override { return cues; }
    std::shared_ptr<AnalyticsAttempt> attempt() const override { return nullptr; }

    void firstCues()
    {
        cues = true;
        notifyChanged();
    }

    QString id = QStringLiteral("media-1");
    std::optional<QString> src = QStringLiteral("en");
    QString tgt = QStringLiteral("zh");
    bool track = false;
    bool cues = false;
};

} // namespace vx::test
