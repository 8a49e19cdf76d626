// vxdev encode: 16 kHz mono 16-bit PCM (WAV or raw) into the Ogg Opus stream of a window upload.
//   vxdev encode --in FILE.wav|FILE.raw --out FILE.ogg [--audio-start SECONDS]
#include "tools/vxdev/vxdev.h"

#include "base/run_blocking.h"
#include "opus/libopus_library.h"
#include "protocol/opus_upload.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include <cstring>
#include <stdexcept>

namespace vx::dev {

namespace {

// A WAV file we cannot take: the message says what it holds instead.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reading through unsigned char keeps bytes from 0x80 up from being sign-extended, and widening
// before the shift keeps the top byte out of the sign bit of an int. The bytes 80 3E 00 00 give
// 0x3E80, which is 16000.
uint32_t le32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

uint16_t le16(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint16_t(u[0] | u[1] << 8);
}

// An odd last byte is dropped: 5 bytes give 2 samples. Copying, instead of casting the pointer,
// works for data at any alignment.
std::vector<int16_t> samplesOf(const char* data, qsizetype bytes)
{
    std::vector<int16_t> samples(size_t(bytes / 2));
    std::memcpy(samples.data(), data, samples.size() * 2); // little-endian host
    return samples;
}

// The samples of a RIFF/WAVE file holding 16-bit PCM, one channel, 16 000 Hz; nothing else.
std::vector<int16_t> readWav(const QByteArray& file)
{
    if (file.size() < 12 || !file.startsWith("RIFF") || file.mid(8, 4) != "WAVE")
        throw InputError("not a RIFF/WAVE file");
    bool haveFormat = false;
    qsizetype at = 12;
    // A chunk header takes 8 bytes. Fewer bytes left over at the end stop the walk without an
    // error of their own.
    while (file.size() - at >= 8) {
        const QByteArray id = file.mid(at, 4);
        const qsizetype size = qsizetype(le32(file.constData() + at + 4));
        const qsizetype body = at + 8;
        // The size comes from the file, so it is held against what remains before anything in the
        // body is read. The reads below rely on this.
        if (size > file.size() - body)
            throw InputError("chunk \"" + id.toStdString() + "\" runs past the end of the file");
        if (id == "fmt ") {
            if (size < 16)
                throw InputError("format chunk too short");
            const char* f = file.constData() + body;
            const uint16_t format = le16(f);
            // In the extensible WAVE layout, marked 0xFFFE, the real format is in the first two
            // bytes of the subformat at offset 24. The chunk must therefore hold at least 26 bytes
            // before they are read; 1 means PCM.
            const bool pcm = format == 1 || (format == 0xFFFE && size >= 26 && le16(f + 24) == 1);
            if (!pcm || le16(f + 2) != 1 || le32(f + 4) != 16000 || le16(f + 14) != 16)
                throw InputError("need 16-bit PCM, mono, 16000 Hz (got format " + std::to_string(format) + ", "
                                 + std::to_string(le16(f + 2)) + " channels, " + std::to_string(le32(f + 4))
                                 + " Hz, " + std::to_string(le16(f + 14)) + " bits)");
            haveFormat = true;
        } else if (id == "data") {
            // The samples can't be interpreted before their format has been checked, so the order
            // of the two chunks matters. The first data chunk ends the walk, and chunks after it
            // are not looked at.
            if (!haveFormat)
                throw InputError("data chunk before the format chunk");
            return samplesOf(file.constData() + body, size);
        }
        // RIFF pads chunks to an even length without counting the pad byte in the size. A chunk of
        // size 5 thus moves the position by 8 + 5 + 1 = 14 bytes.
        at = body + size + (size & 1);
    }
    throw InputError("no data chunk");
}

int encodeCommand(const QStringList& args)
{
    QCommandLineParser parser;
    parser.addOption({"in", "PCM input: a .wav file or raw s16le 16 kHz mono", "file"});
    parser.addOption({"out", "Ogg Opus output", "file"});
    parser.addOption({"audio-start", "media time of the first sample, seconds", "seconds", "0"});
    parser.parse(QStringList{"vxdev-encode"} + args);
    const QString in = parser.value("in");
    const QString out = parser.value("out");
    // Missing arguments end with code 2, while failures inside the try block end with 1.
    if (in.isEmpty() || out.isEmpty()) {
        printJson(R"({"error":"usage: vxdev encode --in FILE.wav|FILE.raw --out FILE.ogg"})");
        return 2;
    }
    nlohmann::ordered_json result;
    try {
        QFile input(in);
        if (!input.open(QIODevice::ReadOnly))
            throw InputError("cannot read " + in.toStdString() + ": " + input.errorString().toStdString());
        const QByteArray bytes = input.readAll();
        WindowPcm pcm;
        // The file name alone decides how the bytes are read. Raw input has no header to check, so
        // its rate and channel count are taken on trust.
        pcm.samples = in.endsWith(QLatin1String(".wav"), Qt::CaseInsensitive) ? readWav(bytes)
                                                                             : samplesOf(bytes.constData(), bytes.size());
        bool ok = false;
        pcm.audioStart = parser.value("audio-start").toDouble(&ok);
        if (!ok)
            throw InputError("--audio-start is not a number");
        // The end follows from the sample count: 48000 samples starting at 10 s end at 13 s.
        pcm.audioEnd = pcm.audioStart + double(pcm.samples.size()) / 16000.0;

        // Times the encoding alone, without reading or writing the files.
        QElapsedTimer timer;
        timer.start();
        const WindowUpload upload = runBlocking(encodeOpusUpload(pcm));
        const double encodeMs = double(timer.nsecsElapsed()) / 1e6;

        QSaveFile output(out);
        // QSaveFile writes to a temporary file and puts it in place on commit, so a failed write
        // leaves an earlier output file as it was.
        if (!output.open(QIODevice::WriteOnly) || output.write(upload.bytes) != upload.bytes.size() || !output.commit())
            throw InputError("cannot write " + out.toStdString());

        result["in"] = in.toStdString();
        result["out"] = out.toStdString();
        result["samples"] = pcm.samples.size();
        result["seconds"] = double(pcm.samples.size()) / 16000.0;
        result["bytes"] = upload.bytes.size();
        result["contentType"] = upload.contentType.toStdString();
        result["libopus"] = libopusPath().toStdString();
        result["encodeMs"] = encodeMs;
        printJson(QByteArray::fromStdString(result.dump()));
        return 0;
    } catch (const std::exception& error) {
        printJson(QByteArray::fromStdString(nlohmann::json{{"error", error.what()}}.dump()));
        return 1;
    }
}

// Constructing this object during static initialization is what registers the command.
const Register encode("encode", encodeCommand);

} // namespace

} // namespace vx::dev
