// The host application on a real X server (a private Xvfb, the xcb platform)
// against the stand-in engine, driven by real pointer and key events sent
// through XTest: the X server stamps them, and the toolkit tells single from
// double clicks and Tab from Shift+Tab as it does for a user.
#include "engine_binding.h"
#include "fake_engine_handle.h"
#include "host_shell.h"
#include "ui_test_util.h"
#include "xvfb.h"

#include <QApplication>
#include <QTest>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dlfcn.h>

#include <memory>
#include <vector>

namespace {

const QString kFakeOk = QStringLiteral(FAKE_DIR "/ok/libzor-host.so");

// Input as the X server gets it from a device.
struct XInput {
    Display *dpy = nullptr;
    XInput() : dpy(XOpenDisplay(nullptr)) {}
    ~XInput() {
        if (dpy)
            XCloseDisplay(dpy);
    }
    // A click at a screen point; delay_ms is how long the server waits
    // before it takes the press, counted from the previous event.
    void click(QPoint at, unsigned long delay_ms = 0) {
        XTestFakeMotionEvent(dpy, -1, at.x(), at.y(), 0);
        XTestFakeButtonEvent(dpy, 1, True, delay_ms);
        XTestFakeButtonEvent(dpy, 1, False, 30);
        XFlush(dpy);
    }
    void key(KeySym sym, bool shift = false) {
        const KeyCode shift_code = XKeysymToKeycode(dpy, XK_Shift_L);
        const KeyCode code = XKeysymToKeycode(dpy, sym);
        if (shift)
            XTestFakeKeyEvent(dpy, shift_code, True, 0);
        XTestFakeKeyEvent(dpy, code, True, 0);
        XTestFakeKeyEvent(dpy, code, False, 0);
        if (shift)
            XTestFakeKeyEvent(dpy, shift_code, False, 0);
        XSync(dpy, False);
    }
};

// Counts the mouse events that reach a window.
struct MouseCounter : QObject {
    int releases = 0;
    int double_clicks = 0;
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == QEvent::MouseButtonRelease)
            ++releases;
        else if (e->type() == QEvent::MouseButtonDblClick)
            ++double_clicks;
        return false;
    }
};

// The screen point at the centre of an element.
QPoint on_screen(QQuickWindow *w, QQuickItem *item) { return w->mapToGlobal(window_rect(item).center().toPoint()); }

}  // namespace

class HostX11Test : public QObject {
    Q_OBJECT

    FakeEngine fake;
    XInput x;
    std::unique_ptr<HostShell> shell;

    MainWindow &mw() { return shell->window(); }
    QQuickWindow *w() { return shell->window().window(); }

    void start_shell() {
        reset_event_sender_for_tests();
        QString err;
        shell = HostShell::start(QString(), kFakeOk, &err);
        QVERIFY2(shell, qPrintable(err));
        shell->timer().stop();  // the tests drive the ticks
        w()->show();
        w()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(w()));
    }

private slots:
    void initTestCase() {
        QVERIFY2(fake.h, dlerror());
        QVERIFY(x.dpy);
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    }
    void init() {
        fake.reset();
        fake.state({545, 0, 1, 0, 1, 1, -1, 0, 0, 0});
    }
    void cleanup() {
        shell.reset();
        reset_event_sender_for_tests();
    }

    // "Desconectar" takes the place of "Aceptar y conectar". A double click
    // on the latter (two clicks 150 ms apart) starts the session, and its
    // second click on "Desconectar" is ignored; a click one second later
    // ends the session.
    void doubleClickOnStartKeepsTheSession() {
        start_shell();
        const QPoint at = on_screen(w(), find_item(w(), "acceptConnectButton"));
        MouseCounter mouse;
        w()->installEventFilter(&mouse);
        x.click(at);
        x.click(at, 150);
        QTRY_COMPARE(mouse.releases, 2);
        // The toolkit took the two as one double click.
        QCOMPARE(mouse.double_clicks, 1);
        QVERIFY(mw().started());
        QQuickItem *disconnect = find_item(w(), "disconnectElement");
        QVERIFY(disconnect);
        QVERIFY(window_rect(disconnect).contains(w()->mapFromGlobal(at)));
        settle(100);
        QVERIFY(!mw().ended());
        QVERIFY(!fake.calls().contains(QStringLiteral("stop")));

        QTest::qWait(1000);
        x.click(at);
        QTRY_COMPARE(mouse.releases, 3);
        QCOMPARE(mouse.double_clicks, 1);
        QTRY_VERIFY(mw().ended());
        QVERIFY(fake.calls().contains(QStringLiteral("stop")));
    }

    // Right after a click on "Aceptar y conectar" the keyboard still works
    // as the disconnect element says: Space ends the session.
    void spaceRightAfterTheStartDisconnects() {
        start_shell();
        x.click(on_screen(w(), find_item(w(), "acceptConnectButton")));
        QTRY_VERIFY(mw().started());
        find_item(w(), "disconnectFocus")->forceActiveFocus(Qt::TabFocusReason);
        x.key(XK_space);
        QTRY_VERIFY(mw().ended());
    }

    // The request window with the keyboard: from "Rechazar", where it opens,
    // Tab goes to the content, "Aceptar", "Rechazar"; Shift+Tab the other way
    // round; Space on "Aceptar" accepts.
    void requestWindowWithTheKeyboard() {
        start_shell();
        QMetaObject::invokeMethod(w(), "start_requested");
        QTRY_VERIFY(fake.calls().contains(QStringLiteral("run")));
        fake.state({500, 0, 0, 42, 0, 1, -1, 0, 7, 0});
        shell->poll_tick();
        QQuickWindow *r = nullptr;
        {
            auto st = shell->state()->take();
            QVERIFY(st && st->request_window);
            r = st->request_window->window();
        }
        r->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(r));
        QTRY_COMPARE(r->activeFocusItem(), find_item(r, "rejectButton"));

        struct Step { bool shift; const char *stop; };
        const Step steps[] = {{false, "requestContent"}, {false, "acceptButton"}, {false, "rejectButton"},
                              {false, "requestContent"}, {true, "rejectButton"}, {true, "acceptButton"},
                              {true, "requestContent"}, {true, "rejectButton"}, {true, "acceptButton"}};
        for (const Step &s : steps) {
            x.key(XK_Tab, s.shift);
            QTRY_COMPARE(r->activeFocusItem(), find_item(r, s.stop));
        }
        fake.clear();
        x.key(XK_space);
        QTRY_COMPARE(fake.calls(), QStringList({QStringLiteral("decide:7:1")}));
        QTRY_VERIFY(!r->isVisible());
    }
};

int main(int argc, char **argv) {
    vexal::test::Xvfb server(1024, 900);
    if (!server.ok()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    server.make_current();
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    ui_prepare_application();
    HostX11Test t;
    int rc = QTest::qExec(&t, argc, argv);
    ui_engine_release();
    return rc;
}

#include "host_x11_test.moc"
