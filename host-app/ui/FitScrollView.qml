import QtQuick
import QtQuick.Controls

// The scroll view that holds a window's whole content: where the screen
// leaves the window less room than its content needs, the content scrolls,
// a bar shows for each direction that does not fit, and reveal() brings the
// element with the keyboard focus into view (the window calls it whenever
// its focus moves), so that Tab never moves to a control out of sight.
ScrollView {
    id: view
    // The item laid out in the view.
    property Item body: null

    ScrollBar.vertical.policy: view.contentHeight > view.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    ScrollBar.horizontal.policy: view.contentWidth > view.width ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff

    // What reveal() showed last, shown again when the view's size changes
    // (the window takes its fitted size only once it has been framed).
    property Item revealed: null
    // (Once the view has laid out its area for the new size.)
    onWidthChanged: Qt.callLater(view.revealAgain)
    onHeightChanged: Qt.callLater(view.revealAgain)
    function revealAgain() { view.reveal(view.revealed) }

    function reveal(item) {
        view.revealed = item
        const flick = view.contentItem
        if (!item || !flick || !view.body)
            return
        // An element inside a scrolling area of a page (the activity text)
        // is represented by that area; popups are not in the content at all.
        let target = item
        let inContent = item === view.body
        for (let p = item.parent; p && !inContent; p = p.parent) {
            if (p === view.body)
                inContent = true
            else if (p !== flick && p.contentY !== undefined && p.contentHeight !== undefined)
                target = p
        }
        if (!inContent)
            return
        const r = target.mapToItem(view.body, 0, 0, target.width, target.height)
        flick.contentY = view.scrolledTo(r.y, r.height, flick.contentY, flick.height, view.body.height)
        flick.contentX = view.scrolledTo(r.x, r.width, flick.contentX, flick.width, view.body.width)
    }

    // The view offset, along one direction, that shows the span start..start
    // + size with a small margin, moving the view as little as it can; a span
    // longer than the view shows from its start.
    function scrolledTo(start, size, offset, viewSize, contentSize) {
        const margin = 6
        const last = Math.max(0, contentSize - viewSize)
        if (start < offset)
            return Math.max(0, start - margin)
        if (start + size > offset + viewSize)
            return Math.min(last, Math.max(0, Math.min(start - margin, start + size + margin - viewSize)))
        return offset
    }
}
