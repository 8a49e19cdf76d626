// The typed preference operations the configuration caches need, and two small stores behind
// them: one in memory (tests) and one JSON file written atomically (the developer harness).
// Thread contract: UI thread.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <optional>
#include <variant>

namespace vx {

class ConfigPrefs {
public:
    virtual ~ConfigPrefs() = default;

    // Each read gives nothing when the key is missing or holds another type.
    virtual std::optional<QString> text(const QString &key) const = 0;
    virtual std::optional<int64_t> integer(const QString &key) const = 0;
    virtual std::optional<QStringList> textList(const QString &key) const = 0;
    virtual bool contains(const QString &key) const = 0;

    // Writes are not awaited; a store that cannot write keeps the value for this run.
    virtual void setText(const QString &key, const QString &value) = 0;
    virtual void setInteger(const QString &key, int64_t value) = 0;
    virtual void setTextList(const QString &key, const QStringList &value) = 0;
    virtual void remove(const QString &key) = 0;
};

class MemoryConfigPrefs : public ConfigPrefs {
public:
    using Value = std::variant<QString, int64_t, QStringList>;

    std::optional<QString> text(const QString &key) const override;
    std::optional<int64_t> integer(const QString &key) const override;
    std::optional<QStringList> textList(const QString &key) const override;
    bool contains(const QString &key) const override { return _values.count(key) > 0; }

    void setText(const QString &key, const QString &value) override;
    void setInteger(const QString &key, int64_t value) override;
    void setTextList(const QString &key, const QStringList &value) override;
    void remove(const QString &key) override;

    const std::map<QString, Value> &values() const { return _values; }

protected:
    virtual void changed() {}
    std::map<QString, Value> _values;
};

// The same, kept in one JSON object file (strings, integers, lists of strings), rewritten
// atomically after every change.
class JsonFileConfigPrefs final : public MemoryConfigPrefs {
public:
    explicit JsonFileConfigPrefs(QString path);

private:
    void changed() override;
    QString _path;
};

} // namespace vx
