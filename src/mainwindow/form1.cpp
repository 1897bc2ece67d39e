#include "mainwindow/form1.h"

#include <QKeyEvent>
#include <QMouseEvent>

#include "catalogue/channelcatalogue.h"
#include "shell/shell.h"
#include "shell/windowstyle.h"
#include "ui_form1.h"

namespace vireon {

QString Form1::SearchPlaceholder() { return QStringLiteral("Search here.-.Write the number of a channel"); }

Form1::Form1(QWidget* parent) : QWidget(parent), m_ui(new Ui::Form1)
{
    m_ui->setupUi(this);
    setAttribute(Qt::WA_StyledBackground);
    applyWindowStyle(this, BorderStyle::FixedSingle, true);
    // Moves over the bare window reach Form_MouseMove without a button held.
    setMouseTracking(true);

    // Every channel button plays its own channel; the catalogue says which.
    for (const ChannelRow& row : channelRows()) {
        const QString button = QLatin1String(row.button);
        auto* pushButton = findChild<QPushButton*>(button);
        Q_ASSERT(pushButton);
        connect(pushButton, &QPushButton::clicked, this,
                [this, button] { player()->PlayStream(ChannelCatalogue::standard().byButton(button)->Address); });
    }

    // The category pictures turn the pages, in page order.
    const PictureBox* categories[kCategoryCount] = {m_ui->imgnews, m_ui->imgentertainment, m_ui->imgsport,
                                                    m_ui->imgkids, m_ui->imgmusic};
    for (int page = 0; page < kCategoryCount; ++page) {
        connect(categories[page], &PictureBox::clicked, this, [this, page] { m_ui->SSTab1->setTab(page); });
    }

    connect(m_ui->cmdcinfo, &QPushButton::clicked, this, [] { Shell::instance().show(WindowId::frmcinfo); });
    connect(m_ui->cmdabout, &QPushButton::clicked, this, [] { Shell::instance().show(WindowId::frmAbout); });
    connect(m_ui->cmdexit, &QPushButton::clicked, this, [] { Shell::instance().show(WindowId::frmshutdown); });

    // The search area.
    connect(m_ui->imgsbar, &PictureBox::mouseMoved, m_ui->txtsbar, &QWidget::show);
    connect(m_ui->imgbrowse1, &PictureBox::mouseMoved, m_ui->imgbrowse2, &QWidget::show);
    connect(m_ui->imgbrowse2, &PictureBox::clicked, this, [this] {
        lookup();
        m_ui->imgbrowse3->show();
    });
    connect(m_ui->imgbrowse3, &PictureBox::clicked, this, &Form1::lookup);
    connect(m_ui->txtsbar, &QLineEdit::textChanged, this, &Form1::lookup);
    m_ui->txtsbar->installEventFilter(this);

    m_ui->WindowsMediaPlayer1->setFocus();
}

Form1::~Form1() = default;

MediaPlayerWidget* Form1::player() const { return m_ui->WindowsMediaPlayer1; }

void Form1::lookup() { LookupChannelNumber(m_ui->txtsbar->text(), *player()); }

void Form1::Form_MouseMove()
{
    m_ui->imgbrowse2->hide();
    m_ui->imgbrowse3->hide();
    m_ui->txtsbar->hide();
    m_ui->txtsbar->setText(SearchPlaceholder());
}

void Form1::mouseMoveEvent(QMouseEvent* event)
{
    // A move over any shown control belongs to that control, handled or not;
    // only the bare window resets the search area.
    if (!childAt(event->position().toPoint())) Form_MouseMove();
    event->accept();
}

void Form1::keyPressEvent(QKeyEvent* event)
{
    // EXIT is the window's default button: Enter anywhere but on another
    // command button (which presses itself) presses it. Esc does nothing.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        m_ui->cmdexit->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool Form1::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_ui->txtsbar && event->type() == QEvent::MouseButtonDblClick) {
        m_ui->txtsbar->setText(QString());
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace vireon
