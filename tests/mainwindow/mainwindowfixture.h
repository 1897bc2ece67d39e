#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include "app/program.h"
#include "catalogue/channelcatalogue.h"
#include "mainwindow/form1.h"
#include "mainwindow/tabpages.h"
#include "player/mediaplayerwidget.h"
#include "shell/fonts.h"
#include "shell/picturebox.h"
#include "shell/shell.h"
#include "support/fakeplayerengine.h"
#include "support/programwindows.h"

namespace vireon::test {

// The real main window through the real shell, with a fake player engine and
// stand-ins for the three secondary windows (counted when shown).
struct MainWindowFixture {
    Form1* form = nullptr;
    QHash<QString, int> created;

    void setUp()
    {
        applyProcessSettings();
        // The program's nearest faces for the design's fonts, as at its start.
        static const bool substituted = (installFontSubstitutes(), true);
        (void)substituted;
        Shell& shell = Shell::instance();
        shell.resetForTests();
        // The window's handlers as they stand: every address reaches the engine.
        shell.registerWindow(WindowId::Form1, [] {
            auto* form = new Form1;
            form->player()->setEngine(makeFakeEngine());
            return form;
        });
        for (const char* name : {"frmAbout", "frmcinfo", "frmshutdown"}) {
            const QString n = QLatin1String(name);
            shell.registerWindow(programWindow(n), [this, n] {
                ++created[n];
                auto* w = new QWidget;
                w->resize(200, 100);
                return w;
            });
        }
        created.clear();
        shell.show(WindowId::Form1);
        form = qobject_cast<Form1*>(shell.window(WindowId::Form1));
        QVERIFY(form);
        QVERIFY(QTest::qWaitForWindowExposed(form));
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form));
    }

    void tearDown() { Shell::instance().resetForTests(); }

    template <typename T = QWidget>
    T* get(const char* name) const
    {
        T* w = form->findChild<T*>(QLatin1String(name));
        if (!w) qFatal("no control %s", name);
        return w;
    }

    QStringList played() const { return static_cast<FakePlayerEngine*>(form->player()->engine())->played; }
    TabPages* tab() const { return get<TabPages>("SSTab1"); }
    QLineEdit* box() const { return get<QLineEdit>("txtsbar"); }

    // Pointer events go to the window, which routes them to the control under
    // the pointer, as the windowing system would.
    // The window system drops a move to where the pointer already is, so come
    // from one pixel beside the place.
    void moveTo(QPoint p)
    {
        QTest::mouseMove(form->windowHandle(), p + QPoint(1, 0));
        QTest::mouseMove(form->windowHandle(), p);
    }
    void clickAt(QPoint p) { QTest::mouseClick(form->windowHandle(), Qt::LeftButton, {}, p); }
    void doubleClickAt(QPoint p) { QTest::mouseDClick(form->windowHandle(), Qt::LeftButton, {}, p); }
    QPoint centreOf(const char* name) const
    {
        QWidget* w = get(name);
        return w->mapTo(form, w->rect().center());
    }
    void key(int k, Qt::KeyboardModifiers m = {}) { QTest::keyClick(form->windowHandle(), Qt::Key(k), m); }
    void type(const QString& text)
    {
        for (QChar c : text) QTest::keyClick(form->windowHandle(), c.toLatin1());
    }
    QString address(const char* number) const
    {
        return ChannelCatalogue::standard().byNumber(QLatin1String(number))->Address;
    }
};

// Places on the window, in pixels.
inline const QPoint kBareWindow{600, 30};
inline const QPoint kSearchBarRim{83, 507};   // on imgsbar, outside the box
inline const QPoint kSearchBox{150, 517};     // inside the box (on imgsbar when the box is hidden)
inline const QPoint kBrowse{260, 536};        // inside imgbrowse3 and the other two
inline const QPoint kBrowse2Strip{303, 545};  // imgbrowse2's strip beside imgbrowse3

}  // namespace vireon::test
