/*
 * Connects two named method channels to the transfer platform that the window owns. The
 * file-picker handler picks out its methods by name and checks their arguments itself, while the
 * platform handler passes the whole call on. The result object travels along, so the platform can
 * give the answer.
 */
#include "host/host_channels.h"

#include "channel/method_channel.h"
#include "host/main_window.h"
#include "host/platform/platform_arguments.h"

#include <QPointer>

namespace wendro::host {

using channel::MethodCall;
using channel::MethodChannel;
using channel::MethodResult;

void registerFilePickerChannel(channel::BinaryMessenger &messenger, MainWindow *window)
{
    MethodChannel channel(QStringLiteral("wend.transfer/file_picker"), messenger);
    QPointer<MainWindow> weak(window);
    // Captures the QPointer by value: it turns null when the window is destroyed, where a raw
    // pointer would dangle.
    channel.setMethodCallHandler([weak](const MethodCall &call, MethodResult result) {
        if (call.method == QStringLiteral("pickSingleFile")) {
            if (!weak)
                return;
            weak->transferPlatform().pickSingleFile(result);
            return;
        }
        if (call.method == QStringLiteral("pickFolder")) {
            std::optional<std::int64_t> maxBytes;
            // Arguments that are no map leave maxBytes empty, which is refused below just like 0
            // or -1.
            if (call.arguments.isMap())
                maxBytes = PlatformArguments::integralNumber(call.arguments[QStringLiteral("maxBytes")]);
            if (!maxBytes || *maxBytes <= 0) {
                result.error(QStringLiteral("invalid_input"), QStringLiteral("文件夹大小上限无效。"));
                return;
            }
            // Checked after the limit, so a bad limit is answered with an error even when the
            // window is gone.
            if (!weak)
                return;
            weak->transferPlatform().pickFolder(*maxBytes, result);
            return;
        }
        result.notImplemented();
    });
}

void registerTransferPlatformChannel(channel::BinaryMessenger &messenger, MainWindow *window)
{
    MethodChannel channel(QStringLiteral("wend.transfer/platform"), messenger);
    QPointer<MainWindow> weak(window);
    channel.setMethodCallHandler([weak](const MethodCall &call, MethodResult result) {
        if (!weak)
            return;
        weak->transferPlatform().handlePlatformCall(call, result);
    });
}

} // namespace wendro::host
