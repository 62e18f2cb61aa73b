import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The recent activity lines, read-only, and the button that saves a report.
ColumnLayout {
    id: page
    property var main: null

    spacing: 0

    ScrollView {
        objectName: "activityScroll"
        Layout.fillWidth: true
        Layout.minimumHeight: 175
        Layout.preferredHeight: 175
        Layout.maximumHeight: 175
        Layout.minimumWidth: 0
        implicitWidth: 0

        TextArea {
            objectName: "activityText"
            Accessible.role: Accessible.EditableText
            Accessible.readOnly: true
            Accessible.multiLine: true
            text: page.main ? page.main.log_text : ""
            readOnly: true
            wrapMode: TextEdit.Wrap
            placeholderText: ""
        }
    }

    StdButton {
        objectName: "saveDiagnosticButton"
        Layout.fillWidth: true
        text: "Guardar diagnóstico"
        onClicked: if (page.main) page.main.save_diagnostic_requested()
    }
}
