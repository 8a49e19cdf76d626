// The fixed fonts the caption benchmarks measure with (the same files as the caption tests), so
// a figure does not depend on the machine's fonts.
#pragma once

#include <QByteArray>
#include <QFont>
#include <QFontDatabase>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <filesystem>
#include <fstream>

namespace vx::bench {

inline constexpr const char *kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char *kWqyMicroHei = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// Points fontconfig at a configuration without font folders, in `folder` under the temporary
// folder, so only the fonts added by addCaptionFonts take part. Call before the application.
inline void isolateFontconfig(const char *folder)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / folder;
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    const std::filesystem::path conf = dir / "fonts.conf";
    std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<fontconfig><cachedir>" << (dir / "cache").string()
                        << "</cachedir></fontconfig>\n";
    qputenv("FONTCONFIG_FILE", QByteArray::fromStdString(conf.string()));
}

// Adds both font files; false when one is missing.
inline bool addCaptionFonts()
{
    return QFontDatabase::addApplicationFont(QString::fromLatin1(kDejaVuSans)) >= 0
        && QFontDatabase::addApplicationFont(QString::fromLatin1(kWqyMicroHei)) >= 0;
}

// The caption base font over the two fixed families.
inline QFont captionBenchFont()
{
    QFont font;
    font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("WenQuanYi Micro Hei")});
    return font;
}

} // namespace vx::bench
