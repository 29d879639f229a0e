#pragma once

#include <QString>
#include <QtQml/qqmlregistration.h>

namespace wendro::peer_transfer {

// A failure as the views read it (`transferFailure` in QML): the stable or application code,
// whether Send Again may follow, and the text to show. `present` is false when there is none.
class TransferFailureValue {
    Q_GADGET
    QML_VALUE_TYPE(transferFailure)
    Q_PROPERTY(bool present MEMBER present)
    Q_PROPERTY(QString code MEMBER code)
    Q_PROPERTY(bool retryable MEMBER retryable)
    Q_PROPERTY(QString message MEMBER message)

public:
    bool present = false;
    QString code;
    bool retryable = false;
    QString message;
};

} // namespace wendro::peer_transfer
