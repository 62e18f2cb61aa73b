import QtQuick
import QtQuick.Controls

// The standard button as the windows use it: the toolkit's Button, at least
// 32 px in each direction, activated by Space (the toolkit's own key) and also
// by Return/Enter while it has the focus.
Button {
    id: control
    implicitWidth: Math.max(32, implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(32, implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: control.text
    Accessible.onPressAction: if (control.enabled) control.clicked()
    // Its accessible face (the shell's accessibility factory) reads these, so
    // that a disabled button is reported as not enabled.
    readonly property string accessibleButtonName: control.text
    function accessiblePress() {
        if (control.enabled)
            control.clicked()
    }
    Keys.onPressed: (event) => {
        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && !event.isAutoRepeat) {
            control.clicked()
            event.accepted = true
        }
    }
}
