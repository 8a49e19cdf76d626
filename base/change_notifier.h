// Change-notifying objects: long-lived services and holders that screens listen to.
// Thread contract: owned by and used on one thread (the UI thread).
#pragma once

#include <QObject>

#include <utility>

namespace vx {

class ChangeNotifier : public QObject {
    Q_OBJECT
public:
    explicit ChangeNotifier(QObject *parent = nullptr) : QObject(parent) {}

Q_SIGNALS:
    void changed();

protected:
    void notifyChanged() { Q_EMIT changed(); }
};

// A value that tells its listeners whenever it is set to something different.
template<typename T>
class ValueNotifier : public ChangeNotifier {
public:
    explicit ValueNotifier(T initial = T{}, QObject *parent = nullptr)
        : ChangeNotifier(parent), _value(std::move(initial))
    {}

    const T &value() const { return _value; }

    // True (and listeners told) when the value changed.
    bool setValue(T value)
    {
        if (value == _value)
            return false;
        _value = std::move(value);
        notifyChanged();
        return true;
    }

private:
    T _value;
};

} // namespace vx
