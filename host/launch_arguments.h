// The launch arguments of one start and the byte format in which a later start forwards
// them to the running instance.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QStringList>

namespace vx {

// UTF-8 strings (or a file name's own bytes), in command-line order, without the program path.
using LaunchArguments = QList<QByteArray>;

// The forwarding message's tag: the four ASCII bytes "VX0L" read as a big-endian number.
inline constexpr quint32 kLaunchMessageTag = 0x5658304C;
// Each argument is cut to this many UTF-16 units, as the system's own command line is.
inline constexpr qsizetype kMaxArgumentUnits = 32767;

// One argument as the system handed it over: at most kMaxArgumentUnits UTF-16 units (cut at
// a character boundary), and strictly UTF-8. Anything not well-formed gives "", as does null.
QByteArray WideToUtf8(const char *text);

// argv without argv[0], each through WideToUtf8; an argument that is not UTF-8 (a file name
// in another encoding) keeps its bytes, cut to kMaxArgumentUnits; every argument keeps its place.
LaunchArguments ReadLaunchArguments(int argc, const char *const *argv);

// Every argument the launch file's rule could take (not empty once trimmed, no leading "-") is
// resolved in this start's folder, trimmed, whether or not a file is there: the running instance
// has a folder of its own, and the library keeps a file under a path that means it from any
// folder. Flags, empty arguments and addresses stay as they came, and so does every argument when
// this start's folder cannot be read.
LaunchArguments AbsoluteFileArguments(const LaunchArguments &arguments);

// Arguments joined with one NUL byte between neighbours; no terminator, no length prefix.
QByteArray JoinLaunchArguments(const LaunchArguments &arguments);
// The most arguments a forwarded launch brings in; the rest of the message is ignored.
inline constexpr qsizetype kMaxForwardedArguments = 4096;
// The most bytes one forwarded argument may take: kMaxArgumentUnits at three UTF-8 bytes each.
inline constexpr qsizetype kMaxForwardedArgumentBytes = 3 * kMaxArgumentUnits;

// The inverse: an empty payload gives an empty list, every NUL ends one argument (empty ones
// included), and the text after the last NUL is the last argument. The message comes from
// another process, so at most kMaxForwardedArguments are kept and one longer than
// kMaxForwardedArgumentBytes arrives as "".
LaunchArguments SplitLaunchPayload(QByteArrayView payload);

// As texts for the channel and the entry point; an argument that is not well-formed UTF-8
// (possible only for bytes that came over the socket) becomes "".
QStringList LaunchArgumentTexts(const LaunchArguments &arguments);

} // namespace vx
