// Fixed fonts for caption measurement in tests: DejaVu Sans for Latin text, WenQuanYi Micro Hei
// for CJK, with fontconfig isolated so that no font of the machine takes part and widths are the
// same everywhere. Include from exactly one *_test.cpp per executable.
#pragma once

#include <QByteArray>
#include <QFont>
#include <QFontDatabase>
#include <QStringList>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace vx::test {

inline constexpr const char *kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char *kWqyMicroHei = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// Runs before main, so before the application (and fontconfig) exist: a configuration without
// any font directory leaves only the fonts the test adds itself.
inline const bool kFontconfigIsolated = [] {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vx-caption-test-fontconfig";
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    const std::filesystem::path conf = dir / "fonts.conf";
    std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                           "<fontconfig><cachedir>"
                        << (dir / "cache").string() << "</cachedir></fontconfig>\n";
    qputenv("FONTCONFIG_FILE", QByteArray::fromStdString(conf.string()));
    return true;
}();

// The caption base font over the two fixed families; skips the test when a font file is missing.
inline QFont captionTestFont()
{
    static const bool loaded = QFontDatabase::addApplicationFont(QString::fromLatin1(kDejaVuSans)) >= 0
        && QFontDatabase::addApplicationFont(QString::fromLatin1(kWqyMicroHei)) >= 0;
    QFont font;
    font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("WenQuanYi Micro Hei")});
    font.setHintingPreference(QFont::PreferNoHinting);
    return loaded ? font : QFont();
}

inline bool captionTestFontsPresent()
{
    return std::filesystem::exists(kDejaVuSans) && std::filesystem::exists(kWqyMicroHei);
}

} // namespace vx::test
