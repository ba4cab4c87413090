// The menu bar and its drop-down menus, with the choosing rules a desktop
// user expects: a click chooses only when pressed and released on the same
// item, Alt alone (no other key, pointer button or wheel turn while it is
// down) opens and closes the first menu, Escape closes fully, and Return,
// Enter and Space choose only a highlighted item.
#pragma once

#include <QMenu>
#include <QMenuBar>

#include <optional>

class QAction;

namespace toolkit {

// From Qt 6.8 on (6.11 too), QMenu::mousePressEvent closes the menu on a
// press made where the pointer was when the menu opened, which it takes from
// the last pointer position Qt saw; Qt 6.4's closes it only on a press
// outside. A menu can open under a resting pointer, though: opened with Alt,
// or by a click held during a Load and replayed after it, with the pointer
// already on the item clicked next. Where Qt does so, the drop-down handles a
// press inside itself as Qt 6.4 does. tst_menu asserts this of a plain QMenu,
// so a Qt that does otherwise (6.5 to 6.7 are not built here) fails a test.
inline constexpr bool qtClosesMenuOnUnmovedPress = QT_VERSION >= QT_VERSION_CHECK(6, 8, 0);

class DropDownMenu : public QMenu {
public:
    DropDownMenu(const QString &title, QWidget *parent);

    // The menu closes before the item's action runs.
    void choose(QAction *action);

    void setVisible(bool visible) override;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    // Where the drop-down's top-left corner belongs on the screen, in pixels;
    // nothing without an X window to place it by.
    std::optional<QPoint> pixelsBelowEntry() const;

    QAction *pressedAction_ = nullptr;
    bool altAlone_ = false;
    quint64 altPressTime_ = 0;
};

class MenuBar : public QMenuBar {
public:
    explicit MenuBar(QWidget *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void toggleFirstMenu();

    bool altAlone_ = false;
    quint64 altPressTime_ = 0;
};

// Menu labels are shown as they stand: "&" is no mnemonic marker here.
QString plainMenuText(const QString &label);

} // namespace toolkit
