#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include "app/program.h"
#include "catalogue/channelcatalogue.h"
#include "mainwindow/form1.h"
#include "player/mediaplayerwidget.h"
#include "support/fakeplayerengine.h"

using namespace vireon;

// The main window as the program builds it: a channel still on its built-in
// placeholder host is not tried, and the status line says where its address
// goes; a channel with an address of the user's is played.
class TestProgram : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_config.isValid());
        QVERIFY(QDir(m_config.path()).mkpath(QStringLiteral("vireon")));
        QFile ini(m_config.filePath(QStringLiteral("vireon/endpoints.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[endpoints]\n102=127.0.0.1:9\n");
        ini.close();
        // Before the catalogue is first used: it reads the file once.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
        applyProcessSettings();
    }

    void placeholderChannelsSayWhereTheAddressGoes_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("status");  // empty: played
        const QString file = QDir::toNativeSeparators(m_config.filePath(QStringLiteral("vireon/endpoints.ini")));
        QTest::newRow("built-in placeholder") << "101"
                                              << "No stream address is set for Sky News (101): add one to " + file;
        QTest::newRow("another built-in placeholder")
            << "501"
            << "No stream address is set for MAD TV (501): add one to " + file;
        QTest::newRow("the user's host") << "102"
                                         << "";
    }

    void placeholderChannelsSayWhereTheAddressGoes()
    {
        QFETCH(QString, number);
        QFETCH(QString, status);
        std::unique_ptr<QWidget> window(makeMainWindow(&test::makeFakeEngine));
        MediaPlayerWidget* player = static_cast<Form1*>(window.get())->player();
        const Channel* channel = ChannelCatalogue::standard().byNumber(number);
        QVERIFY(channel);
        player->PlayStream(channel->Address);
        auto* engine = static_cast<test::FakePlayerEngine*>(player->engine());
        auto* line = player->findChild<QLabel*>(QStringLiteral("statusLine"));
        QVERIFY(line);
        if (status.isEmpty()) {
            QCOMPARE(engine->played, QStringList{channel->Address});
        } else {
            QVERIFY(engine->played.isEmpty());
            QVERIFY2(line->text().contains(status) || line->toolTip().contains(status),
                     qPrintable(line->text() + " | " + line->toolTip()));
        }
    }

private:
    QTemporaryDir m_config;
};

QTEST_MAIN(TestProgram)
#include "test_program.moc"
