// The connector's Qt window on a real X server under a window manager, on a
// screen of the size the test is started with (VEXAL_TEST_SCREEN,
// VEXAL_TEST_WM, QT_SCALE_FACTOR), driven by real clicks and keys through
// XTest: the window fits the screen and its content scrolls, every control
// that Tab reaches is in view and framed while it has the focus, a port
// corrected in its field can be checked, and an ID pasted with blanks and
// line breaks arrives without them. Pictures of the screen go to the build
// tree (renders/) for a look by eye.
#include "viewer_gui.h"

#include "process.h"
#include "qt_window_util.h"
#include "scripted_relay.h"
#include "viewer.h"
#include "x_desktop.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <map>
#include <set>

using namespace vexal::test;
using namespace vexal::viewer;

namespace {

const std::string kPsk = "clave-de-prueba-ventana-x";

// A focused control's frame is in view: whole where the view holds it,
// else from its start on, in each direction.
bool in_view(const QRect &frame, const QRect &view) {
    auto along = [](int start, int size, int view_start, int view_size) {
        return size <= view_size ? start >= view_start && start + size <= view_start + view_size
                                 : start >= view_start && start < view_start + view_size;
    };
    return along(frame.x(), frame.width(), view.x(), view.width()) &&
           along(frame.y(), frame.height(), view.y(), view.height());
}

std::string text(const QRect &r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

// The pictures' name: the screen, the scale factor and what they show.
QString picture_path(const char *what) {
    const QByteArray screen = qgetenv("VEXAL_TEST_SCREEN"), scale = qgetenv("QT_SCALE_FACTOR");
    return QStringLiteral(RENDER_DIR "/viewer-%1-x%2-%3.png")
        .arg(QString::fromLatin1(screen.isEmpty() ? "default" : screen),
             QString::fromLatin1(scale.isEmpty() ? "1" : scale), QString::fromLatin1(what));
}

const std::map<Control, const char *> kNames = {
    {Control::Connect, "Conectar"}, {Control::Code, "ID"},          {Control::Server, "Servidor"},
    {Control::Port, "Puerto"},      {Control::Config, "Cargar INI"}, {Control::Disconnect, "Desconectar"},
    {Control::Copy, "Copiar"},      {Control::Open, "Abrir"},        {Control::Diagnostic, "Guardar diagnostico"},
    {Control::Log, "Actividad"},    {Control::Address, "Direccion"},
};

class ViewerX11 : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir("viewer-x11");
        for (const char *v : {"VEXAL_SERVER", "VEXAL_PORT", "VEXAL_PSK", "VEXAL_LISTEN_PORT"}) set_env(v, nullptr);
        ASSERT_TRUE(x_.ok());
    }
    void TearDown() override {
        if (w_ && w_->controller().worker_running()) {
            w_->controller().disconnect();
            wait_events([&] { return !w_->controller().worker_running(); }, 20000);
        }
        w_.reset();
        remove_tree(dir_);
    }
    std::string ini(unsigned relay_port, const std::string &port_text = "") {
        return write_window_ini(dir_, "visor.ini", port_text.empty() ? std::to_string(relay_port) : port_text, kPsk);
    }
    // The window as the program opens it, active and framed.
    ViewerWindow &open(const std::string &ini_path) {
        w_ = std::make_unique<ViewerWindow>(screen_dpi());
        w_->controller().start(ini_path, "");
        w_->show();
        w_->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(w_.get()));
        EXPECT_TRUE(wait_events([&] { return w_->windowHandle()->frameMargins().top() > 0; }));
        return *w_;
    }
    QWidget *c(Control which) { return w_->widget(which); }
    QString field(Control which) { return static_cast<QLineEdit *>(c(which))->text(); }
    std::string status() { return w_->status_label()->text().toStdString(); }
    void click(QWidget *widget) {
        const QPoint at = widget->mapToGlobal(widget->rect().center());
        x_.click(at.x(), at.y());
    }
    // Clicks into a field and empties it from the keyboard.
    void clear_field(Control which) {
        click(c(which));
        ASSERT_TRUE(wait_events([&] { return c(which)->hasFocus(); }));
        x_.key(XK_a, {XK_Control_L});
        x_.key(XK_BackSpace);
        ASSERT_TRUE(wait_events([&] { return field(which).isEmpty(); }));
    }

    std::string dir_;
    XInput x_;
    std::unique_ptr<ViewerWindow> w_;
};

// Dark pixels of the focus frame's colour on the screen in the band
// between a control and its frame, where the view shows it.
int framed_pixels(ViewerWindow &w, QWidget *control, const QRect &view) {
    QScreen *screen = w.screen();
    const QImage shot = screen->grabWindow(0).toImage();
    const qreal dpr = shot.devicePixelRatio();
    const QRect frame =
        QRect(w.content()->mapToGlobal(w.focus_frame_rect().topLeft()), w.focus_frame_rect().size()).intersected(view);
    const QRect inner(control->mapToGlobal(QPoint(0, 0)), control->size());
    int n = 0;
    for (int y = qFloor(frame.top() * dpr); y < qCeil((frame.bottom() + 1) * dpr); ++y) {
        for (int x = qFloor(frame.left() * dpr); x < qCeil((frame.right() + 1) * dpr); ++x) {
            if (x < 0 || y < 0 || x >= shot.width() || y >= shot.height()) continue;
            const QPointF logical(x / dpr, y / dpr);
            if (QRectF(inner).contains(logical)) continue;
            if (shot.pixel(x, y) == qRgb(0x20, 0x25, 0x2D)) ++n;
        }
    }
    return n;
}

// The window on this screen: as large as its place where the available
// area holds it, else as large as the area (a scroll bar's width added
// where it fits, so that the other direction needs no bar); its frame
// within the area. Then Tab, in a verified idle state and in a ready session, goes
// round the enabled controls once; each is framed and in view while it has
// the focus.
TEST_F(ViewerX11, FitsTheScreenAndShowsEachFocusedControl) {
    ScriptedRelay relay(kPsk, answer_check_or_session);
    ViewerWindow &w = open(ini(relay.port()));
    ASSERT_TRUE(wait_events([&] { return w.controller().server_ok(); })) << w.controller().log_text();

    QScreen *screen = w.screen();
    const QRect area = screen->availableGeometry();
    const QMargins margins = w.windowHandle()->frameMargins();
    const QSize fit(area.width() - margins.left() - margins.right(), area.height() - margins.top() - margins.bottom());
    const QSize full = w.full_size();
    const int bar = w.scroll_area()->verticalScrollBar()->sizeHint().width();
    const bool tall = full.height() > fit.height();
    const bool wide = full.width() + (tall ? bar : 0) > fit.width();
    // (Where a bar comes in, and with fractional scale factors, a pixel or
    // two either way.)
    const QSize expected(wide ? fit.width() : full.width() + (tall ? bar : 0),
                         tall ? fit.height() : std::min(fit.height(), full.height() + (wide ? bar : 0)));
    const int slack = (tall || wide) ? 2 : 0;
    SCOPED_TRACE("screen area " + text(area) + ", full size " + std::to_string(full.width()) + "x" +
                 std::to_string(full.height()));
    EXPECT_TRUE(wait_events([&] {
        return std::abs(w.width() - expected.width()) <= slack && std::abs(w.height() - expected.height()) <= slack;
    })) << w.width() << "x" << w.height() << ", expected " << expected.width() << "x" << expected.height();
    if (!tall && !wide) {
        EXPECT_EQ(w.size(), full);
    }
    EXPECT_EQ(w.minimumSize(), w.maximumSize()) << "not resizable";
    EXPECT_TRUE(wait_events([&] { return area.contains(w.frameGeometry()); })) << text(w.frameGeometry());
    EXPECT_EQ(w.scroll_area()->verticalScrollBar()->isVisible(), tall);
    EXPECT_EQ(w.scroll_area()->horizontalScrollBar()->isVisible(), wide);

    auto walk = [&](const char *state, const std::set<Control> &stops) {
        SCOPED_TRACE(state);
        std::set<QWidget *> expected_stops, reached;
        for (Control s : stops) expected_stops.insert(c(s));
        QWidget *viewport = w.scroll_area()->viewport();
        const QRect view(viewport->mapToGlobal(QPoint(0, 0)), viewport->size());
        QWidget *last = QApplication::focusWidget();
        for (size_t i = 0; i < stops.size() + 1; ++i) {
            x_.key(XK_Tab);
            ASSERT_TRUE(wait_events([&] { return QApplication::focusWidget() != last; })) << "Tab " << i;
            last = QApplication::focusWidget();
            ASSERT_TRUE(expected_stops.count(last)) << "Tab " << i << " reached "
                                                    << last->metaObject()->className() << " "
                                                    << last->objectName().toStdString();
            reached.insert(last);
            const char *name = "?";
            for (const auto &[ctl, n] : kNames)
                if (c(ctl) == last) name = n;
            SCOPED_TRACE(name);
            EXPECT_EQ(w.framed(), last);
            auto frame = [&] {
                return QRect(w.content()->mapToGlobal(w.focus_frame_rect().topLeft()), w.focus_frame_rect().size());
            };
            EXPECT_TRUE(wait_events([&] { return in_view(frame(), view); }, 3000))
                << "frame " << text(frame()) << " in the view " << text(view);
            // At least half of the shown part's outline, the frame being
            // two pixels wide, once the screen shows it.
            const QRect shown = frame().intersected(view);
            int pixels = 0;
            auto framed = [&] { return (pixels = framed_pixels(w, last, view)) >= shown.width() + shown.height(); };
            EXPECT_TRUE(wait_events(framed, 3000)) << "the frame shows on the screen: " << pixels << " pixels";
        }
        EXPECT_EQ(reached, expected_stops);
    };
    walk("verified", {Control::Server, Control::Port, Control::Config, Control::Code, Control::Connect,
                      Control::Address, Control::Log, Control::Diagnostic});
    QDir().mkpath(QStringLiteral(RENDER_DIR));
    screen->grabWindow(0).save(picture_path("verified"));

    static_cast<QLineEdit *>(c(Control::Code))->setText(QStringLiteral("123456"));
    static_cast<QPushButton *>(c(Control::Connect))->click();
    ASSERT_TRUE(wait_events([&] { return w.controller().ready(); })) << w.controller().log_text();
    walk("ready", {Control::Disconnect, Control::Copy, Control::Open, Control::Address, Control::Log,
                   Control::Diagnostic});
    screen->grabWindow(0).save(picture_path("ready"));
}

// A port field the file filled wrongly (70000) is put right with the
// keyboard: the first button can then check the relay. An edit that leaves
// it wrong keeps the button disabled and says what to do.
TEST_F(ViewerX11, APortCorrectedInItsFieldCanBeChecked) {
    ScriptedRelay relay(kPsk, answer_check_or_session);
    ViewerWindow &w = open(ini(relay.port(), "70000"));
    auto *first = static_cast<QPushButton *>(c(Control::Connect));
    EXPECT_FALSE(w.controller().cfg_ok());
    EXPECT_EQ(status(), "Revisa la configuracion.");
    EXPECT_FALSE(first->isEnabled());
    EXPECT_EQ(field(Control::Port), QStringLiteral("70000"));

    clear_field(Control::Port);
    EXPECT_EQ(status(), "Introduce un servidor y un puerto valido (1-65535).");
    EXPECT_FALSE(first->isEnabled());
    x_.type("0");
    ASSERT_TRUE(wait_events([&] { return field(Control::Port) == QStringLiteral("0"); }));
    EXPECT_EQ(status(), "Introduce un servidor y un puerto valido (1-65535).");
    EXPECT_FALSE(first->isEnabled());
    x_.key(XK_BackSpace);
    x_.type(std::to_string(relay.port()));
    ASSERT_TRUE(wait_events([&] { return field(Control::Port).toStdString() == std::to_string(relay.port()); }));
    EXPECT_EQ(status(), "Pulsa Verificar servidor antes de introducir el ID.");
    EXPECT_TRUE(first->isEnabled());
    EXPECT_EQ(first->text().toStdString(), "Verificar servidor");

    click(first);
    ASSERT_TRUE(wait_events([&] { return w.controller().server_ok(); })) << status() << "\n"
                                                                         << w.controller().log_text();
    EXPECT_EQ(status(), "Servidor disponible. Introduce el ID del equipo remoto.");
    EXPECT_EQ(relay.connections(), 1);
    EXPECT_TRUE(wait_events([&] { return c(Control::Code)->hasFocus(); }));
}

// An ID pasted as chats and mails carry it (blanks between the digits, a
// line break after them) arrives in the ID field without blanks and breaks,
// by Ctrl+V and by the middle button; what else it holds stays for the
// 6-digit rule. Typed, the field takes digits only.
TEST_F(ViewerX11, APastedIdLosesItsBlanksAndLineBreaks) {
    ScriptedRelay relay(kPsk, answer_check_or_session);
    ViewerWindow &w = open(ini(relay.port()));
    ASSERT_TRUE(wait_events([&] { return w.controller().server_ok(); })) << w.controller().log_text();
    struct Case {
        const char *pasted;
        bool middle_button;   // the selection, pasted with the middle button
        const char *field;
    };
    const Case cases[] = {
        {" 177 755\n", false, "177755"},
        {"177755 ", false, "177755"},
        {"\t17 77 55\r\n", false, "177755"},
        {"177\xc2\xa0" "755", false, "177755"},
        {" 177 755\n", true, "177755"},
        {"12 34 5a\n", false, "12345a"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string("'") + tc.pasted + "'" + (tc.middle_button ? " (middle button)" : ""));
        clear_field(Control::Code);
        const QString pasted = QString::fromUtf8(tc.pasted);
        if (tc.middle_button) {
            QGuiApplication::clipboard()->setText(pasted, QClipboard::Selection);
            const QPoint at = c(Control::Code)->mapToGlobal(c(Control::Code)->rect().center());
            x_.click(at.x(), at.y(), 0, 2);
        } else {
            QGuiApplication::clipboard()->setText(pasted);
            x_.key(XK_v, {XK_Control_L});
        }
        EXPECT_TRUE(wait_events([&] { return field(Control::Code) == QString::fromUtf8(tc.field); }, 3000))
            << field(Control::Code).toStdString();
    }
    // The last one still breaks the rule.
    x_.key(XK_Return);
    EXPECT_TRUE(wait_events([&] { return status() == "El ID debe tener exactamente 6 digitos."; })) << status();
    EXPECT_FALSE(w.controller().worker_running());

    // Typed: letters and blanks do not go in.
    clear_field(Control::Code);
    x_.type("17a 77 55");
    EXPECT_TRUE(wait_events([&] { return field(Control::Code) == QStringLiteral("177755"); }, 3000))
        << field(Control::Code).toStdString();

    // A pasted ID with blanks connects.
    clear_field(Control::Code);
    QGuiApplication::clipboard()->setText(QStringLiteral(" 177 755\n"));
    x_.key(XK_v, {XK_Control_L});
    ASSERT_TRUE(wait_events([&] { return field(Control::Code) == QStringLiteral("177755"); }, 3000));
    x_.key(XK_Return);
    EXPECT_TRUE(wait_events([&] { return w.controller().ready(); })) << status() << "\n" << w.controller().log_text();
}

} // namespace

int main(int argc, char **argv) {
    QDir().mkpath(QStringLiteral(RENDER_DIR));
    TestDesktop desktop(1366, 768, RENDER_DIR "/viewer-window-manager.log");
    if (!desktop.ok()) {
        std::fprintf(stderr, "%s\n", desktop.error().c_str());
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    vxl_net_init();
    vxl_viewer_init();
    int r = RUN_ALL_TESTS();
    vxl_viewer_cleanup();
    vxl_net_cleanup();
    return r;
}
