#pragma once

#include <QLineEdit>
#include <QPushButton>

class QPainter;

namespace vireon {

// The program's windows have the classic Windows look: buttons and text boxes
// framed by two-pixel three-dimensional edges in the system's 3-D colours (here
// those of the Windows Classic scheme), whatever the control's own colours are.
namespace classic {
inline constexpr QRgb kHighlight = 0xFFFFFF;   // 3-D highlight
inline constexpr QRgb kLight = 0xD4D0C8;       // 3-D light
inline constexpr QRgb kShadow = 0x808080;      // 3-D shadow
inline constexpr QRgb kDarkShadow = 0x404040;  // 3-D dark shadow
}  // namespace classic

enum class Edge {
    Raised,  // a button at rest: light outside, white inside at the top and left; dark at the bottom and right
    Sunken,  // a text box, a pressed button: grey and dark at the top and left; white and light at the bottom and right
};

// Draws a two-pixel edge along the inside of `rect`.
void drawEdge(QPainter& painter, const QRect& rect, Edge edge);

// A command button of the graphical style: its back colour (the palette's
// Button) fills the whole face, flat, inside a raised edge that sinks while
// the button is held down; the caption is centred in its font and text colour
// (ButtonText). The focus cue, a dotted rectangle just inside the edge, shows
// only once the keyboard has moved the focus in the window: the platform hides
// it from someone working with the pointer, so a button that merely holds the
// focus looks like any other.
class CommandButton : public QPushButton {
    Q_OBJECT

public:
    explicit CommandButton(QWidget* parent = nullptr);

    // Where the focus cue runs; the caption is meant to fit inside it.
    QRect focusCueRect() const;
    bool showsFocusCue() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A one-line text box with the platform's sunken two-pixel edge around it;
// the text and its colours stay those of a QLineEdit (set by the form).
class TextBox : public QLineEdit {
    Q_OBJECT

public:
    explicit TextBox(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace vireon
