import QtQuick
import QtQuick.Controls

// Credit for the UI toolkit: its mark, its name and run-time version; a click
// opens the toolkit's web site.
Item {
    id: badge
    property string toolkitVersion: ""

    implicitWidth: mark.width + 8 + caption.implicitWidth
    implicitHeight: 40

    Rectangle {
        id: mark
        objectName: "badgeMark"
        width: 36
        height: 28
        x: Math.round((badge.width - badge.implicitWidth) / 2)
        y: Math.round((badge.height - height) / 2)
        radius: 6
        color: "#41CD52"
        Accessible.role: Accessible.Graphic
        Accessible.name: "Qt"
        Text {
            anchors.centerIn: parent
            text: "Qt"
            color: "#FFFFFF"
            font.pixelSize: 16
            font.weight: 700
            Accessible.ignored: true
        }
    }
    Label {
        id: caption
        objectName: "badgeText"
        x: mark.x + mark.width + 8
        y: Math.round((badge.height - height) / 2)
        text: "Hecho con Qt " + badge.toolkitVersion
        font.pixelSize: 12
        color: "#657080"
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: Qt.openUrlExternally("https://www.qt.io/")
    }
}
