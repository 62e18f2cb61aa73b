import QtQuick
import QtQuick.Controls

// The question for one pending connection request. The shell fills it,
// updates the countdown and hides it; the window keeps no state of its own.
ApplicationWindow {
    id: win
    objectName: "incomingRequestWindow"

    property string request_summary: ""
    property int countdown_seconds: 60

    signal accept_requested()
    signal reject_requested()

    function focus_reject() {
        rejectButton.forceActiveFocus(Qt.OtherFocusReason)
    }

    // The content scope itself takes the focus, not the child it last gave
    // it to (which is what a focus scope does by default).
    function focus_content(reason) {
        if (win.activeFocusItem && win.activeFocusItem !== content)
            win.activeFocusItem.focus = false
        content.forceActiveFocus(reason)
    }

    // Tab order: the content scope, "Aceptar", "Rechazar", then round again.
    function tab_step(forward) {
        const stops = [content, buttonRow.leftButton, buttonRow.rightButton]
        const at = Math.max(0, stops.indexOf(win.activeFocusItem))
        const next = (at + (forward ? 1 : stops.length - 1)) % stops.length
        const reason = forward ? Qt.TabFocusReason : Qt.BacktabFocusReason
        if (next === 0)
            win.focus_content(reason)
        else
            stops[next].forceActiveFocus(reason)
    }

    title: "ZOR — Conexión entrante"
    color: "#FFFFFF"
    font.family: "Segoe UI"
    // The window sets no size of its own; 12 px is the size texts without one get.
    font.pixelSize: 12
    flags: Qt.Window | Qt.WindowTitleHint | Qt.WindowSystemMenuHint
           | Qt.WindowCloseButtonHint | Qt.WindowStaysOnTopHint

    // The largest client area that the screen's available area holds with
    // the window's frame, 0 while unknown (the shell's window code keeps
    // them). Where the screen is smaller than the window, the window takes
    // this size and its content scrolls.
    property int fit_width: 0
    property int fit_height: 0
    readonly property int shown_width: fit_width > 0 ? Math.min(430, fit_width) : 430
    readonly property int shown_height: fit_height > 0 ? Math.min(330, fit_height) : 330

    width: shown_width
    height: shown_height
    minimumWidth: shown_width
    maximumWidth: shown_width
    minimumHeight: shown_height
    maximumHeight: shown_height

    // What the content scope shows when it has the focus is its frame.
    onActiveFocusItemChanged: scroll.reveal(win.activeFocusItem === content ? contentFrame : win.activeFocusItem)

    FitScrollView {
        id: scroll
        objectName: "requestScroll"
        anchors.fill: parent
        body: content
        contentWidth: 430
        contentHeight: 330

        FocusScope {
            id: content
            objectName: "requestContent"
            x: 0
            y: 0
            width: 430
            height: 330
            activeFocusOnTab: true

            Keys.onTabPressed: (event) => content.takeTab(event, !(event.modifiers & Qt.ShiftModifier))
            Keys.onBacktabPressed: (event) => content.takeTab(event, false)
            // As on the standard buttons: Ctrl and Alt with Tab are left alone.
            function takeTab(event, forward) {
                if (event.modifiers & (Qt.ControlModifier | Qt.AltModifier)) {
                    event.accepted = false
                    return
                }
                win.tab_step(forward)
            }
            Keys.onPressed: (event) => {
                if (event.key === Qt.Key_Escape || event.text === "\u001b") {
                    win.reject_requested()
                    event.accepted = true
                } else {
                    event.accepted = false
                }
            }

            // A click on the free area gives the focus to the content scope.
            MouseArea {
                anchors.fill: parent
                onPressed: win.focus_content(Qt.MouseFocusReason)
            }

            // Around the texts, the content proper, rather than along the
            // window's edge, where it would read as a frame of the window.
            FocusFrame {
                id: contentFrame
                objectName: "requestContentFocusFrame"
                target: content
                anchors.fill: undefined
                x: 26 - 8
                y: 26 - 8
                width: 378 + 16
                height: countdown.y + countdown.implicitHeight + 8 - y
                shown: win.activeFocusItem === content
            }

            // Vertical box: padding 26, spacing 16, five rows of stretch 0. The
            // height left after the rows' preferred heights is shared equally by
            // the rows that can still grow (the texts; the buttons stay at their
            // own height), and each text stays at the top of its row.
            readonly property real innerHeight: 330 - 52 - 4 * 16
            readonly property real preferredSum: heading.implicitHeight + explanation.implicitHeight
                                                 + summary.implicitHeight + countdown.implicitHeight
                                                 + buttonRow.implicitHeight
            readonly property real share: Math.max(0, (innerHeight - preferredSum) / 4)

            Label {
                id: heading
                objectName: "requestHeading"
                x: 26
                y: 26
                width: 378
                height: implicitHeight + content.share
                text: "¿Permitir la asistencia?"
                font.pixelSize: 24
                font.weight: 600
                color: "#20252D"
                wrapMode: Text.NoWrap
                verticalAlignment: Text.AlignTop
            }
            Label {
                id: explanation
                objectName: "requestExplanation"
                x: 26
                y: heading.y + heading.height + 16
                width: 378
                height: implicitHeight + content.share
                text: "Un técnico solicita acceso a tu equipo. Acepta solo si estás esperando su ayuda."
                color: "#657080"
                wrapMode: Text.WordWrap
                verticalAlignment: Text.AlignTop
            }
            Label {
                id: summary
                objectName: "requestSummary"
                x: 26
                y: explanation.y + explanation.height + 16
                width: 378
                height: implicitHeight + content.share
                text: win.request_summary
                color: "#455367"
                wrapMode: Text.WordWrap
                verticalAlignment: Text.AlignTop
            }
            Label {
                id: countdown
                objectName: "requestCountdown"
                x: 26
                y: summary.y + summary.height + 16
                width: 378
                height: implicitHeight + content.share
                text: "Se rechazará automáticamente en " + win.countdown_seconds.toString() + " segundos."
                color: "#B12D2D"
                wrapMode: Text.WordWrap
                verticalAlignment: Text.AlignTop
            }
            ButtonPair {
                id: buttonRow
                objectName: "requestButtons"
                x: 26
                y: countdown.y + countdown.height + 16
                width: 378
                height: implicitHeight
                leftButton.objectName: "acceptButton"
                leftButton.text: "Aceptar"
                rightButton.objectName: "rejectButton"
                rightButton.text: "Rechazar"
                rightButton.highlighted: true
                leftButton.ownTabOrder: true
                rightButton.ownTabOrder: true
                Connections {
                    target: buttonRow.leftButton
                    function onClicked() { win.accept_requested() }
                    function onTabNavigation(forward) { win.tab_step(forward) }
                }
                Connections {
                    target: buttonRow.rightButton
                    function onClicked() { win.reject_requested() }
                    function onTabNavigation(forward) { win.tab_step(forward) }
                }
            }
        }
    }

    property alias rejectButton: buttonRow.rightButton
}
