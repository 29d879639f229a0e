import QtQuick
import QtQuick.Controls.Basic

Item {
    id: root
    objectName: "myApp"
    property string currentRoute: "/home"

    StackView {
        id: navigator
        anchors.fill: parent
        initialItem: Item {
            objectName: "homePage"
            Text {
                anchors.centerIn: parent
                text: "Wendro LAN"
                font.pixelSize: 28
                color: "#1d2433"
            }
        }
    }
}
