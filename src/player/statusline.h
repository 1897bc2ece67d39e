#pragma once

#include <QLabel>

namespace vireon {

// The player's status line: one line of words on the bar's dark ground.
// A text too long for the line ends in an ellipsis; text() and the tooltip
// keep all of it. A failure is drawn in the failure colour, so it stands out
// from the ordinary "Opening ..." and "Playing" at a glance.
class StatusLine : public QLabel {
    Q_OBJECT
public:
    explicit StatusLine(QWidget* parent = nullptr);

    void setStatus(const QString& text, bool failure);
    bool isFailure() const { return m_failure; }
    // Whether the line shows less than the whole text.
    bool isElided() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString shownText() const;

    bool m_failure = false;
};

}  // namespace vireon
