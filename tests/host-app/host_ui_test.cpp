// The two windows on their own: layout figures, colours and texts by state,
// keyboard rules, two-way links and the accessibility tree.
#include "ui_test_util.h"
#include "ui_windows.h"

#include <QAccessible>
#include <QApplication>
#include <QColor>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

void type_text(QQuickWindow *w, const char *text) {
    for (const char *p = text; *p; ++p)
        QTest::keyClick(w, *p);
}

QColor color_of(QQuickItem *item) { return item->property("color").value<QColor>(); }

}  // namespace

class HostUiTest : public QObject {
    Q_OBJECT

    std::unique_ptr<MainWindow> mw;
    QQuickWindow *w = nullptr;

    QQuickItem *item(const char *name) { return find_item(w, name); }
    QQuickItem *loaded(const char *slot) {
        QQuickItem *loader = item(slot);
        return loader ? loader->property("item").value<QQuickItem *>() : nullptr;
    }

private slots:
    void init() {
        QString err;
        mw = MainWindow::create(&err);
        QVERIFY2(mw, qPrintable(err));
        w = mw->window();
        mw->set_version_text(QStringLiteral("1.2.0"));
        mw->set_monitor_choices({QStringLiteral("Todos los monitores"), QStringLiteral("Monitor 1: 800 x 600 (principal)"),
                                 QStringLiteral("Monitor 2: 640 x 480")});
        QVERIFY(show_and_wait(w));
        settle();
    }
    void cleanup() {
        mw.reset();
        w = nullptr;
    }

    void initialWindowAndFrame() {
        QCOMPARE(w->title(), QStringLiteral("ZOR - Asistencia remota"));
        QCOMPARE(w->width(), 460);
        QCOMPARE(w->height(), 650);
        QCOMPARE(w->minimumSize(), QSize(460, 650));
        QCOMPARE(w->maximumSize(), QSize(460, 650));
        QCOMPARE(w->color(), QColor("#FFFFFF"));
        QVERIFY(!w->icon().isNull());

        QCOMPARE(window_rect(item("headerRow")), QRectF(30, 30, 400, 50));
        QCOMPARE(window_rect(item("headerLogo")), QRectF(30, 30, 48, 48));
        QCOMPARE(window_rect(item("headerTitle")).x(), 90.0);
        QCOMPARE(window_rect(item("headerTitle")).y(), 30.0);
        QCOMPARE(item("headerTitle")->property("font").value<QFont>().pixelSize(), 22);
        QCOMPARE(item("headerSubtitle")->property("font").value<QFont>().pixelSize(), 13);
        QVERIFY(window_rect(item("headerSubtitle")).bottom() <= 80.0 + 0.5);
        QRectF heading = window_rect(item("heading"));
        QCOMPARE(heading.y(), 30.0 + 50 + 18);
        QCOMPARE(heading.width(), 400.0);
        QCOMPARE(color_of(item("heading")), QColor("#20252D"));

        // Only the notice page is present; the other slots take no space.
        QVERIFY(loaded("slotNotice"));
        for (const char *slot : {"slotSession", "slotMessage", "slotPermissions", "slotDiagnostic", "slotAbout"}) {
            QVERIFY2(!loaded(slot), slot);
            QVERIFY2(!item(slot)->isVisible(), slot);
        }
        QRectF notice = window_rect(item("slotNotice"));
        QCOMPARE(notice.x(), 30.0);
        QCOMPARE(notice.width(), 400.0);
        QCOMPARE(notice.y(), heading.bottom() + 18);

        // The buttons row and the footer sit at the bottom of the window.
        QRectF footer = window_rect(item("footer"));
        QCOMPARE(footer.bottom(), 650.0 - 30);
        QCOMPARE(item("footer")->property("text").toString(), QStringLiteral("Versión 1.2.0"));
        QCOMPARE(color_of(item("footer")), QColor("#8893A2"));
        QRectF privacy = window_rect(item("privacyButton"));
        QRectF about = window_rect(item("aboutButton"));
        QCOMPARE(privacy.x(), 30.0);
        QCOMPARE(about.x(), privacy.right());
        QCOMPARE(about.right(), 430.0);
        QVERIFY(privacy.height() >= 32);
        QCOMPARE(footer.y(), about.bottom() + 18);

        // Card texts start 48 px from the window's edge and are 364 px wide.
        QRectF card = window_rect(item("noticeData"));
        QCOMPARE(card.x(), 48.0);
        QCOMPARE(card.width(), 364.0);
        QCOMPARE(item("acceptConnectButton")->property("highlighted").toBool(), true);
        QCOMPARE(window_rect(item("acceptConnectButton")).width(), 400.0);

        mw->set_version_text(QString());
        QCOMPARE(item("footer")->property("text").toString(), QStringLiteral("Versión "));
    }

    void heightRuleAndAboutButton() {
        QSignalSpy privacy(w, SIGNAL(privacy_notice_requested()));
        click_item(w, item("aboutButton"));
        QVERIFY(mw->show_about());
        QCOMPARE(w->height(), 820);
        QCOMPARE(w->maximumSize(), QSize(460, 820));
        QVERIFY(loaded("slotAbout"));
        QVERIFY(window_rect(item("slotAbout")).y() > window_rect(item("aboutButton")).bottom());
        QCOMPARE(item("productLine")->property("text").toString(), QStringLiteral("ZOR - Asistencia remota · 1.2.0"));
        mw->set_version_text(QString());
        QCOMPARE(item("productLine")->property("text").toString(), QStringLiteral("ZOR - Asistencia remota · "));
        QVERIFY(!item("makerLine")->property("text").toString().isEmpty());
        QVERIFY(item("creditBadge"));

        mw->set_show_options(true);
        click_item(w, item("aboutButton"));
        QVERIFY(!mw->show_about());
        QCOMPARE(w->height(), 820);
        mw->set_show_options(false);
        QCOMPARE(w->height(), 650);
        mw->set_show_diagnostic(true);
        QCOMPARE(w->height(), 820);
        mw->set_show_diagnostic(false);
        QCOMPARE(w->height(), 650);
        QVERIFY(!loaded("slotAbout"));

        click_item(w, item("privacyButton"));
        QCOMPARE(privacy.count(), 1);
    }

    void noticeButtonsRaiseTheirCallbacks() {
        QSignalSpy start(w, SIGNAL(start_requested()));
        QSignalSpy quit(w, SIGNAL(quit_requested()));
        click_item(w, item("acceptConnectButton"));
        click_item(w, item("acceptConnectButton"));
        QCOMPARE(start.count(), 2);
        item("quitButton")->forceActiveFocus();
        QTest::keyClick(w, Qt::Key_Return);
        QTest::keyClick(w, Qt::Key_Space);
        QCOMPARE(quit.count(), 2);
        QCOMPARE(start.count(), 2);
    }

    void sessionPageLayoutAndStates() {
        mw->set_started(true);
        settle();
        QVERIFY(!loaded("slotNotice"));
        QVERIFY(loaded("slotSession"));
        QRectF page = window_rect(item("slotSession"));
        QCOMPARE(page.x(), 30.0);
        QCOMPARE(page.width(), 400.0);
        QRectF box = window_rect(item("idBox"));
        QCOMPARE(box.width(), 400.0);
        QCOMPARE(box.height(), 85.0);
        QRectF disc = window_rect(item("disconnectElement"));
        QCOMPARE(disc.width(), 400.0);
        QCOMPARE(disc.height(), 48.0);
        QRectF idText = window_rect(item("idText"));
        QVERIFY(qAbs(idText.center().x() - box.center().x()) <= 1.0);
        QVERIFY(qAbs(idText.center().y() - box.center().y()) <= 1.0);
        QRectF label = window_rect(item("disconnectLabel"));
        QVERIFY(qAbs(label.center().x() - disc.center().x()) <= 1.0);
        QCOMPARE(window_rect(item("idLabel")).y(), window_rect(item("statusHeadline")).bottom() + 15);
        QCOMPARE(box.y(), window_rect(item("idLabel")).bottom() + 15);
        QRectF opt = window_rect(item("optionsButton"));
        QRectF diag = window_rect(item("diagnosticButton"));
        QCOMPARE(opt.x(), 30.0);
        QCOMPARE(diag.x(), opt.right());
        QCOMPARE(diag.right(), 430.0);

        // Status colour rule.
        QCOMPARE(color_of(item("statusHeadline")), QColor("#455367"));
        mw->set_session_active(true);
        QCOMPARE(color_of(item("statusHeadline")), QColor("#168052"));
        mw->set_ended(true);
        QCOMPARE(color_of(item("statusHeadline")), QColor("#657080"));
        mw->set_ended(false);
        mw->set_session_active(false);

        // "Copiar ID" enabled rule.
        struct Case { const char *id; bool ended; bool enabled; };
        for (Case c : {Case{"------", false, false}, Case{"123456", false, true}, Case{"", false, true},
                       Case{"123456", true, false}}) {
            mw->set_assistance_id(QString::fromLatin1(c.id));
            mw->set_ended(c.ended);
            QCOMPARE(item("copyIdButton")->isEnabled(), c.enabled);
        }
        mw->set_ended(false);

        // Disconnect element by state.
        QCOMPARE(color_of(item("disconnectElement")), QColor("#C53939"));
        QCOMPARE(item("disconnectLabel")->property("text").toString(), QStringLiteral("Desconectar"));
        QCOMPARE(color_of(item("disconnectLabel")), QColor("#FFFFFF"));
        mw->set_ended(true);
        QCOMPARE(color_of(item("disconnectElement")), QColor("#E5E9EE"));
        QCOMPARE(item("disconnectLabel")->property("text").toString(), QStringLiteral("Desconectado"));
        QCOMPARE(color_of(item("disconnectLabel")), QColor("#8893A2"));
        mw->set_ended(false);

        // "Opciones" follows can_edit_options.
        QSignalSpy toggle(w, SIGNAL(options_toggle_requested()));
        QVERIFY(!item("optionsButton")->isEnabled());
        click_item(w, item("optionsButton"));
        QCOMPARE(toggle.count(), 0);
        mw->set_can_edit_options(true);
        click_item(w, item("optionsButton"));
        QCOMPARE(toggle.count(), 1);

        // A long status wraps and grows the page; the fixed rows stay.
        qreal before = window_rect(item("slotSession")).height();
        mw->set_status_text(QString(QStringLiteral("palabra ")).repeated(40));
        settle();
        QVERIFY(window_rect(item("slotSession")).height() > before + 30);
        QCOMPARE(window_rect(item("idBox")).height(), 85.0);
        QCOMPARE(window_rect(item("disconnectElement")).height(), 48.0);
    }

    void disconnectKeyboardClickAndEnded() {
        mw->set_started(true);
        settle();
        QSignalSpy spy(w, SIGNAL(disconnect_requested()));
        QQuickItem *focus = item("disconnectFocus");
        focus->forceActiveFocus();
        QVERIFY(focus->hasActiveFocus());
        QTest::keyClick(w, Qt::Key_Space);
        QCOMPARE(spy.count(), 1);
        QTest::keyClick(w, Qt::Key_Return);
        QCOMPARE(spy.count(), 2);
        QTest::keyClick(w, Qt::Key_Space, Qt::ShiftModifier);
        QCOMPARE(spy.count(), 3);
        QTest::keyClick(w, Qt::Key_A);
        QTest::keyClick(w, Qt::Key_Escape);
        QCOMPARE(spy.count(), 3);
        click_item(w, item("disconnectElement"));
        QCOMPARE(spy.count(), 4);

        mw->set_ended(true);
        settle();
        click_item(w, item("disconnectElement"));
        focus->forceActiveFocus();
        QTest::keyClick(w, Qt::Key_Space);
        QTest::keyClick(w, Qt::Key_Return);
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(item("disconnectElement"));
        QVERIFY(a);
        QCOMPARE(a->text(QAccessible::Name), QStringLiteral("Desconectar"));
        QVERIFY(a->state().disabled);
        if (a->actionInterface())
            a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(spy.count(), 4);

        mw->set_ended(false);
        a = QAccessible::queryAccessibleInterface(item("disconnectElement"));
        QVERIFY(!a->state().disabled);
        QVERIFY(a->actionInterface());
        a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(spy.count(), 5);
    }

    void sessionTabOrder() {
        mw->set_started(true);
        mw->set_assistance_id(QStringLiteral("123456"));
        mw->set_can_edit_options(true);
        settle();
        item("copyIdButton")->forceActiveFocus();
        const char *order[] = {"disconnectFocus", "optionsButton", "diagnosticButton", "privacyButton", "aboutButton"};
        for (const char *next : order) {
            QTest::keyClick(w, Qt::Key_Tab);
            QCOMPARE(w->activeFocusItem(), item(next));
        }
        // Texts take no focus; a disabled "Copiar ID" is skipped.
        mw->set_assistance_id(QStringLiteral("------"));
        item("diagnosticButton")->forceActiveFocus();
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(w, Qt::Key_Tab);
        QCOMPARE(w->activeFocusItem(), item("disconnectFocus"));
    }

    void diagnosticButtonFlipsAndClosesOptions() {
        mw->set_started(true);
        mw->set_show_options(true);
        settle();
        QVERIFY(loaded("slotPermissions"));
        click_item(w, item("diagnosticButton"));
        QVERIFY(mw->show_diagnostic());
        QVERIFY(!mw->show_options());
        settle();
        QVERIFY(loaded("slotDiagnostic"));
        QVERIFY(!loaded("slotPermissions"));
        click_item(w, item("diagnosticButton"));
        QVERIFY(!mw->show_diagnostic());
        QVERIFY(!mw->show_options());
    }

    void permissionsTwoWayLinks() {
        mw->set_started(true);
        mw->set_can_edit_options(true);
        mw->set_control_allowed(false);
        mw->set_clipboard_allowed(true);
        mw->set_monitor_index(0);
        mw->set_show_options(true);
        settle();
        QQuickItem *control = item("controlCheck");
        QQuickItem *clip = item("clipboardCheck");
        QQuickItem *combo = item("monitorCombo");
        QQuickItem *pw = item("passwordField");
        QVERIFY(control && clip && combo && pw);
        QCOMPARE(control->property("checked").toBool(), false);
        QCOMPARE(clip->property("checked").toBool(), true);
        QCOMPARE(combo->property("displayText").toString(), QStringLiteral("Todos los monitores"));
        QCOMPARE(window_rect(item("slotPermissions")).width(), 400.0);
        QCOMPARE(window_rect(control).x(), 30.0);

        // User edits go to the root at once; later shell writes still show.
        click_item(w, control);
        QCOMPARE(mw->control_allowed(), true);
        mw->set_control_allowed(false);
        QCOMPARE(control->property("checked").toBool(), false);
        click_item(w, control);
        QCOMPARE(mw->control_allowed(), true);
        click_item(w, clip);
        QCOMPARE(mw->clipboard_allowed(), false);
        mw->set_clipboard_allowed(true);
        QCOMPARE(clip->property("checked").toBool(), true);

        combo->forceActiveFocus();
        QTest::keyClick(w, Qt::Key_Down);
        settle();
        QCOMPARE(mw->monitor_index(), 1);
        mw->set_monitor_index(2);
        QCOMPARE(combo->property("currentIndex").toInt(), 2);
        QCOMPARE(combo->property("displayText").toString(), QStringLiteral("Monitor 2: 640 x 480"));

        pw->forceActiveFocus();
        type_text(w, "abcdefghij");
        QCOMPARE(mw->password_text(), QStringLiteral("abcdefghij"));
        QSignalSpy apply(w, SIGNAL(apply_options_requested()));
        QTest::keyClick(w, Qt::Key_Return);
        QCOMPARE(apply.count(), 0);
        mw->set_password_text(QString());
        QCOMPARE(pw->property("text").toString(), QString());
        type_text(w, "12");
        QCOMPARE(mw->password_text(), QStringLiteral("12"));
        QCOMPARE(pw->property("echoMode").toInt(), 2);  // TextInput.Password

        click_item(w, item("saveOptionsButton"));
        QCOMPARE(apply.count(), 1);
        QVERIFY(mw->show_options());

        // Tab order through the five controls.
        control->forceActiveFocus();
        const char *order[] = {"clipboardCheck", "monitorCombo", "passwordField", "saveOptionsButton"};
        for (const char *next : order) {
            QTest::keyClick(w, Qt::Key_Tab);
            QVERIFY2(item(next)->hasActiveFocus(), next);
        }

        // With options locked nothing reacts.
        mw->set_can_edit_options(false);
        for (const char *name : {"controlCheck", "clipboardCheck", "monitorCombo", "passwordField", "saveOptionsButton"})
            QVERIFY2(!item(name)->isEnabled(), name);
        bool before = mw->control_allowed();
        click_item(w, control);
        click_item(w, item("saveOptionsButton"));
        QCOMPARE(mw->control_allowed(), before);
        QCOMPARE(apply.count(), 1);
        QCOMPARE(item("permissionsNote")->property("font").value<QFont>().pixelSize(), 12);
        QVERIFY(window_rect(item("permissionsNote")).height() > 20);  // two lines at 400 px
    }

    void diagnosticAndMessageLine() {
        mw->set_started(true);
        mw->set_show_diagnostic(true);
        settle();
        QCOMPARE(window_rect(item("activityScroll")).height(), 175.0);
        QStringList lines;
        for (int i = 0; i < 100; ++i)
            lines << QStringLiteral("linea larga de actividad numero %1 con bastante texto").arg(i);
        mw->set_log_text(lines.join(QLatin1Char('\n')));
        settle();
        QCOMPARE(window_rect(item("activityScroll")).height(), 175.0);
        QCOMPARE(item("activityText")->property("text").toString(), mw->log_text());
        QCOMPARE(item("activityText")->property("readOnly").toBool(), true);
        QSignalSpy save(w, SIGNAL(save_diagnostic_requested()));
        click_item(w, item("saveDiagnosticButton"));
        QCOMPARE(save.count(), 1);
        QVERIFY(mw->show_diagnostic());
        mw->set_ended(true);
        click_item(w, item("saveDiagnosticButton"));
        QCOMPARE(save.count(), 2);

        QRectF diagBefore = window_rect(item("slotDiagnostic"));
        mw->set_message_text(QStringLiteral(" "));
        settle();
        QVERIFY(loaded("slotMessage"));
        QRectF msg = window_rect(item("slotMessage"));
        QCOMPARE(msg.x(), 30.0);
        QCOMPARE(msg.width(), 400.0);
        QCOMPARE(color_of(item("messageLine")), QColor("#B12D2D"));
        QCOMPARE(window_rect(item("slotDiagnostic")).y(), msg.bottom() + 18);

        // A long message stays inside x = 30..430, also one with a token
        // longer than the line (a key fingerprint in an engine error).
        for (const QString &text : {QString(QStringLiteral("mensaje largo ")).repeated(12),
                                    QStringLiteral("Huella del servidor: ") + QString(QStringLiteral("3fa9c07d")).repeated(8)}) {
            mw->set_message_text(text);
            settle();
            QQuickItem *line = item("messageLine");
            QVERIFY2(line->property("contentWidth").toReal() <= 400.0, qPrintable(text));
            QVERIFY2(line->property("lineCount").toInt() >= 2, qPrintable(text));
        }
        mw->set_message_text(QString());
        settle();
        QVERIFY(!loaded("slotMessage"));
        QCOMPARE(window_rect(item("slotDiagnostic")).y(), diagBefore.y());
    }

    void scrollsWhenPagesNeedMoreHeight() {
        mw->set_started(true);
        mw->set_show_options(true);
        mw->set_show_about(true);
        mw->set_message_text(QString(QStringLiteral("mensaje largo ")).repeated(30));
        settle();
        QQuickItem *content = item("contentArea");
        QVERIFY(content->height() > 820);
        QCOMPARE(content->width(), 460.0);
    }

    void accessibilityTree() {
        struct Case { const char *name; QAccessible::Role role; const char *label; };
        const Case cases[] = {
            {"heading", QAccessible::StaticText, "Recibe ayuda en tu equipo"},
            {"headerTitle", QAccessible::StaticText, "ZOR"},
            {"headerSubtitle", QAccessible::StaticText, "Asistencia remota"},
            {"footer", QAccessible::StaticText, "Versión 1.2.0"},
            {"headerLogo", QAccessible::Graphic, ""},
            {"privacyButton", QAccessible::Button, "Aviso de privacidad"},
            {"aboutButton", QAccessible::Button, "Acerca de"},
            {"acceptConnectButton", QAccessible::Button, "Aceptar y conectar"},
            {"quitButton", QAccessible::Button, "Salir"},
            {"noticeHeading", QAccessible::StaticText, "Antes de conectar"},
        };
        for (const Case &c : cases) {
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(item(c.name));
            QVERIFY2(a, c.name);
            QCOMPARE(a->role(), c.role);
            QCOMPARE(a->text(QAccessible::Name), QString::fromUtf8(c.label));
        }
        QSignalSpy start(w, SIGNAL(start_requested()));
        QAccessibleInterface *b = QAccessible::queryAccessibleInterface(item("acceptConnectButton"));
        b->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(start.count(), 1);

        mw->set_started(true);
        mw->set_can_edit_options(true);
        mw->set_show_options(true);
        mw->set_show_diagnostic(false);
        mw->set_status_text(QStringLiteral("Sesion activa"));
        settle();
        const Case more[] = {
            {"statusHeadline", QAccessible::StaticText, "Sesion activa"},
            {"idLabel", QAccessible::StaticText, "Tu ID de asistencia"},
            {"idText", QAccessible::StaticText, "------"},
            {"copyIdButton", QAccessible::Button, "Copiar ID"},
            {"disconnectElement", QAccessible::Button, "Desconectar"},
            {"disconnectLabel", QAccessible::StaticText, "Desconectar"},
            {"optionsButton", QAccessible::Button, "Opciones"},
            {"diagnosticButton", QAccessible::Button, "Diagnóstico"},
            {"permissionsTitle", QAccessible::StaticText, "Permisos para esta asistencia"},
            {"controlCheck", QAccessible::CheckBox, "Permitir teclado y ratón"},
            {"clipboardCheck", QAccessible::CheckBox, "Permitir portapapeles"},
            {"saveOptionsButton", QAccessible::Button, "Guardar opciones"},
        };
        for (const Case &c : more) {
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(item(c.name));
            QVERIFY2(a, c.name);
            QCOMPARE(a->role(), c.role);
            QCOMPARE(a->text(QAccessible::Name), QString::fromUtf8(c.label));
        }
        QAccessibleInterface *check = QAccessible::queryAccessibleInterface(item("controlCheck"));
        QVERIFY(check->state().checkable);
        QCOMPARE(bool(check->state().checked), mw->control_allowed());
        QCOMPARE(QAccessible::queryAccessibleInterface(item("monitorCombo"))->role(), QAccessible::ComboBox);
        QAccessibleInterface *pwa = QAccessible::queryAccessibleInterface(item("passwordField"));
        QCOMPARE(pwa->role(), QAccessible::EditableText);
        QVERIFY(pwa->state().passwordEdit);

        // The enabled state reaches the accessible faces of the buttons and
        // check boxes: "Copiar ID" with "------", the options controls while
        // options are locked; a disabled one offers no action.
        struct EnabledCase { const char *name; bool enabled; };
        mw->set_assistance_id(QStringLiteral("------"));
        mw->set_can_edit_options(false);
        settle();
        for (EnabledCase c : {EnabledCase{"copyIdButton", false}, EnabledCase{"optionsButton", false},
                              EnabledCase{"diagnosticButton", true}, EnabledCase{"controlCheck", false},
                              EnabledCase{"clipboardCheck", false}, EnabledCase{"monitorCombo", false},
                              EnabledCase{"saveOptionsButton", false},
                              EnabledCase{"privacyButton", true}}) {
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(item(c.name));
            QVERIFY2(a, c.name);
            QVERIFY2(bool(a->state().disabled) == !c.enabled, c.name);
            QVERIFY2(a->actionInterface() && a->actionInterface()->actionNames().isEmpty() == !c.enabled, c.name);
        }
        mw->set_can_edit_options(true);
        settle();
        QVERIFY(!QAccessible::queryAccessibleInterface(item("saveOptionsButton"))->state().disabled);
        const bool before = mw->clipboard_allowed();
        QAccessible::queryAccessibleInterface(item("clipboardCheck"))
            ->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        QCOMPARE(mw->clipboard_allowed(), !before);

        // The combo box: its value is the entry shown; its press opens the list.
        QAccessibleInterface *combo = QAccessible::queryAccessibleInterface(item("monitorCombo"));
        QCOMPARE(combo->text(QAccessible::Value), QStringLiteral("Todos los monitores"));
        QVERIFY(combo->state().expandable);
        QVERIFY(!combo->state().expanded);
        combo->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QTRY_VERIFY(combo->state().expanded);
    }

    void requestWindow() {
        QString err;
        auto rw = IncomingRequestWindow::create(&err);
        QVERIFY2(rw, qPrintable(err));
        QQuickWindow *r = rw->window();
        QVERIFY(!r->isVisible());
        QCOMPARE(r->title(), QStringLiteral("ZOR — Conexión entrante"));
        QCOMPARE(r->minimumSize(), QSize(430, 330));
        QCOMPARE(r->maximumSize(), QSize(430, 330));
        QVERIFY(r->flags() & Qt::WindowStaysOnTopHint);
        QVERIFY(!r->icon().isNull());
        auto ri = [&](const char *n) { return find_item(r, n); };
        QCOMPARE(ri("requestCountdown")->property("text").toString(),
                 QStringLiteral("Se rechazará automáticamente en 60 segundos."));
        QCOMPARE(ri("requestSummary")->property("text").toString(), QString());
        rw->set_countdown_seconds(7);
        QCOMPARE(ri("requestCountdown")->property("text").toString(),
                 QStringLiteral("Se rechazará automáticamente en 7 segundos."));
        rw->set_countdown_seconds(-3);
        QCOMPARE(ri("requestCountdown")->property("text").toString(),
                 QStringLiteral("Se rechazará automáticamente en -3 segundos."));
        rw->set_request_summary(QStringLiteral("Solo ver · Portapapeles permitido"));
        QCOMPARE(ri("requestExplanation")->property("font").value<QFont>().pixelSize(), 12);
        QCOMPARE(ri("requestHeading")->property("font").value<QFont>().pixelSize(), 24);
        QCOMPARE(color_of(ri("requestCountdown")), QColor("#B12D2D"));
        QCOMPARE(ri("rejectButton")->property("highlighted").toBool(), true);
        QCOMPARE(ri("acceptButton")->property("highlighted").toBool(), false);

        QVERIFY(rw->show());
        QVERIFY(QTest::qWaitForWindowExposed(r));
        rw->focus_reject();
        settle();
        QCOMPARE(r->activeFocusItem(), ri("rejectButton"));
        for (const char *n : {"requestHeading", "requestExplanation", "requestSummary", "requestCountdown",
                              "requestButtons"}) {
            QRectF rr = window_rect(ri(n));
            QCOMPARE(rr.x(), 26.0);
            QCOMPARE(rr.width(), 378.0);
        }
        QCOMPARE(window_rect(ri("requestHeading")).y(), 26.0);
        QVERIFY(window_rect(ri("requestButtons")).bottom() <= 330.0 - 26 + 0.5);
        QCOMPARE(window_rect(ri("rejectButton")).x(), window_rect(ri("acceptButton")).right());

        QSignalSpy accept(r, SIGNAL(accept_requested()));
        QSignalSpy reject(r, SIGNAL(reject_requested()));
        QTest::keyClick(r, Qt::Key_Escape);
        QCOMPARE(reject.count(), 1);
        QTest::keyClick(r, Qt::Key_Space);
        QTest::keyClick(r, Qt::Key_Return);
        QCOMPARE(reject.count(), 3);
        QCOMPARE(accept.count(), 0);

        // Tab order: content scope, "Aceptar", "Rechazar".
        QTest::keyClick(r, Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(r->activeFocusItem(), ri("acceptButton"));
        QTest::keyClick(r, Qt::Key_Escape, Qt::ShiftModifier);
        QCOMPARE(reject.count(), 4);
        QTest::keyClick(r, Qt::Key_Return);
        QCOMPARE(accept.count(), 1);
        QTest::keyClick(r, Qt::Key_Tab);
        QCOMPARE(r->activeFocusItem(), ri("rejectButton"));

        // A click on the free area focuses the content; Return/Space do nothing there.
        QTest::mouseClick(r, Qt::LeftButton, Qt::NoModifier, QPoint(420, 10));
        settle();
        QCOMPARE(r->activeFocusItem(), ri("requestContent"));
        QTest::keyClick(r, Qt::Key_Tab);
        QCOMPARE(r->activeFocusItem(), ri("acceptButton"));
        QTest::mouseClick(r, Qt::LeftButton, Qt::NoModifier, QPoint(420, 10));
        settle();
        QCOMPARE(r->activeFocusItem(), ri("requestContent"));
        QTest::keyClick(r, Qt::Key_Return);
        QTest::keyClick(r, Qt::Key_Space);
        QCOMPARE(accept.count(), 1);
        QCOMPARE(reject.count(), 4);
        QTest::keyClick(r, Qt::Key_Escape);
        QCOMPARE(reject.count(), 5);

        click_item(r, ri("acceptButton"));
        QCOMPARE(accept.count(), 2);

        // Long summary wraps and pushes the rows below down.
        qreal y = window_rect(ri("requestCountdown")).y();
        rw->set_request_summary(QString(QStringLiteral("permiso ")).repeated(30));
        settle();
        QVERIFY(window_rect(ri("requestCountdown")).y() > y);

        struct Case { const char *name; QAccessible::Role role; QString label; };
        const Case cases[] = {
            {"requestHeading", QAccessible::StaticText, QStringLiteral("¿Permitir la asistencia?")},
            {"requestSummary", QAccessible::StaticText, rw->request_summary()},
            {"requestCountdown", QAccessible::StaticText, QStringLiteral("Se rechazará automáticamente en -3 segundos.")},
            {"acceptButton", QAccessible::Button, QStringLiteral("Aceptar")},
            {"rejectButton", QAccessible::Button, QStringLiteral("Rechazar")},
        };
        for (const Case &c : cases) {
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(ri(c.name));
            QVERIFY2(a, c.name);
            QCOMPARE(a->role(), c.role);
            QCOMPARE(a->text(QAccessible::Name), c.label);
        }

        // The close button raises only the close request.
        int closes = 0;
        rw->on_close_requested([&] { ++closes; });
        r->close();
        settle();
        QCOMPARE(closes, 1);
        QCOMPARE(reject.count(), 5);
        QVERIFY(!r->isVisible());
    }
};

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    ui_prepare_application();
    // As when a screen reader is running: the controls then build their
    // accessible faces as they are created.
    QAccessible::setActive(true);
    HostUiTest t;
    int rc = QTest::qExec(&t, argc, argv);
    ui_engine_release();
    return rc;
}

#include "host_ui_test.moc"
